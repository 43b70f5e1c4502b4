// The compare core on small trees made by hand: containers matched by name whatever their letter
// case, found on one side only, counted per class; an incomplete side marked on every row it
// touches; entries followed by identity through moves and renames, and a deleted entry that came
// back with a new identity seen as a removal and an addition.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SnapshotCompare.h"
#include "SubtreeReport.h"

namespace qm::test {
namespace {

// One counted entry of a hand-made tree. The container must be spelled, letter case included, as
// it stands in the tree's container list, because Build looks it up in a map with at(), which
// throws on a name it does not hold.
struct Entry {
  std::string container;  // dotted, below the top; "" = the top
  std::string rdn;
  std::string cls;
  std::string id;  // any text: it becomes the identity
};

// A description that Build turns into a report. Its order matters twice: Build needs a parent
// before its children, and the cases below change containers and entries by index.
struct Tree {
  std::vector<std::string> containers;  // dotted below the top, parents first
  std::vector<Entry> entries;
  std::map<std::string, DirStatus> unread;  // container → why it was not read whole
  bool keepEntries = true;
  bool cancelled = false;
  std::string top = "o=Acme";
};

// Turns the description into a report through the tally: nodes first, then entries, then the
// unread marks, since the last two look up nodes made by the first. Containers are not counted as
// entries here, so the base tree's top shows 4 objects and, apart from them, 3 containers.
SubtreeReport Build(const Tree& tree) {
  SubtreeTally tally;
  tally.hasEntries = tree.keepEntries;
  // The empty name stands for the top, so a container without a dot finds its parent by the same
  // look-up as a nested one.
  std::map<std::string, uint32_t> node{{"", tally.AddNode(-1, tree.top)}};
  for (const std::string& name : tree.containers) {
    // The first dot splits a name from its parent: "ou=East.ou=Sales" gives the name "ou=East" and
    // the parent "ou=Sales". Without a dot the parent is "" and substr(0, npos) keeps the whole
    // name. A name with a dot of its own would be split wrongly, so the trees use none.
    size_t dot = name.find('.');
    std::string parent = dot == std::string::npos ? "" : name.substr(dot + 1);
    node[name] = tally.AddNode(static_cast<int32_t>(node.at(parent)), name.substr(0, dot));
  }
  for (const Entry& e : tree.entries) {
    tally.CountEntry(node.at(e.container), e.cls, IdentityFrom(e.id), e.rdn);
  }
  // A marked name must be the top or a container still in the tree, or at() throws; a case that
  // replaces the containers has to keep the one it marks.
  for (const auto& [name, status] : tree.unread) tally.Incomplete(node.at(name), status);
  return BuildReport(tally, tree.cancelled);
}

// A compared row in one line: container, status, objects and subtree before→after, and the
// incomplete note when there is one.
std::string Line(const ComparedRow& row) {
  // For example, "ou=Sales.o=Acme 2>2 3>3 c1>1" has Ann and Bob directly inside, Cy as well in the
  // subtree, and one container below. An empty status leaves out its space too.
  std::string out = row.container + (row.status.empty() ? "" : " " + row.status) + " " +
                    std::to_string(row.objects.before) + ">" + std::to_string(row.objects.after) +
                    " " + std::to_string(row.objectsInSubtree.before) + ">" +
                    std::to_string(row.objectsInSubtree.after) + " c" +
                    std::to_string(row.containersInSubtree.before) + ">" +
                    std::to_string(row.containersInSubtree.after);
  if (!row.incomplete.empty()) out += " [" + row.incomplete + "]";
  return out;
}

// An empty side still keeps its comma: an addition shows two commas in a row before its new name,
// and a removal ends in a comma.
std::string Line(const EntryChange& c) {
  std::string out = std::string(EntryChangeName(c.kind)) + "," + c.entry + "," + c.objectClass +
                    "," + c.from + "," + c.to;
  if (!c.incomplete.empty()) out += " [" + c.incomplete + "]";
  return out;
}

// The remaining fields keep their defaults: entries kept, nothing unread, not cancelled.
Tree Make(std::vector<std::string> containers, std::vector<Entry> entries,
          std::string top = "o=Acme") {
  Tree t;
  t.containers = std::move(containers);
  t.entries = std::move(entries);
  t.top = std::move(top);
  return t;
}

// The cases rely on these positions: entries 0 to 3 are Ann, Bob, Cy and the printer, and
// containers 0 to 2 are Sales, Lab and East. Reordering them would make the cases change something
// else.
const Tree kBase =
    Make({"ou=Sales", "ou=Lab", "ou=East.ou=Sales"}, {{"ou=Sales", "cn=Ann", "person", "1"},
                                                      {"ou=Sales", "cn=Bob", "person", "2"},
                                                      {"ou=East.ou=Sales", "cn=Cy", "person", "3"},
                                                      {"ou=Lab", "cn=printer", "device", "4"}});

// Changes a copy, so the base stays the same for the other cases.
Tree With(std::function<void(Tree&)> change) {
  Tree t = kBase;
  change(t);
  return t;
}

// The expected rows are compared as a whole list, so their order and number are checked along with
// their text.
struct RowCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold only
  // characters that GoogleTest accepts there.
  const char* name;
  Tree before;
  Tree after;
  std::vector<std::string> rows;
};

class CompareRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(CompareRows, MatchesByNameAndCountsBothSides) {
  const RowCase& c = GetParam();
  ReportComparison cmp = CompareReports(Build(c.before), Build(c.after));
  std::vector<std::string> got;
  for (const ComparedRow& row : cmp.rows) got.push_back(Line(row));
  EXPECT_EQ(got, c.rows);
}

// The expected rows put a parent before its children and siblings by name, so Lab precedes Sales
// although Sales was made first. Where the sides differ in letter case, the newer spelling is
// shown. A removed container keeps its place among the others.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareRows,
    ::testing::Values(
        RowCase{"Unchanged",
                kBase,
                kBase,
                {"o=Acme 0>0 4>4 c3>3", "ou=Lab.o=Acme 1>1 1>1 c0>0",
                 "ou=Sales.o=Acme 2>2 3>3 c1>1", "ou=East.ou=Sales.o=Acme 1>1 1>1 c0>0"}},
        RowCase{
            "ContainerAddedWithEntries",
            kBase,
            With([](Tree& t) {
              // Di in the new unit raises the subtree of Sales from 3 to 4 and that of the top
              // from 4 to 5, while the objects directly in Sales stay at 2.
              t.containers.push_back("ou=West.ou=Sales");
              t.entries.push_back({"ou=West.ou=Sales", "cn=Di", "person", "5"});
            }),
            {"o=Acme 0>0 4>5 c3>4", "ou=Lab.o=Acme 1>1 1>1 c0>0", "ou=Sales.o=Acme 2>2 3>4 c1>2",
             "ou=East.ou=Sales.o=Acme 1>1 1>1 c0>0", "ou=West.ou=Sales.o=Acme added 0>1 0>1 c0>0"}},
        RowCase{"SubtreeRemovedKeepsItsOrder",
                kBase,
                Make({"ou=Lab"}, {{"ou=Lab", "cn=printer", "device", "4"}}),
                {"o=Acme 0>0 4>1 c3>1", "ou=Lab.o=Acme 1>1 1>1 c0>0",
                 "ou=Sales.o=Acme removed 2>0 3>0 c1>0",
                 "ou=East.ou=Sales.o=Acme removed 1>0 1>0 c0>0"}},
        RowCase{"LetterCaseOfNamesDoesNotMatter",
                kBase,
                Make({"OU=SALES", "ou=lab", "ou=east.OU=SALES"},
                     {{"OU=SALES", "cn=Ann", "person", "1"},
                      {"ou=east.OU=SALES", "cn=Cy", "person", "3"}},
                     "O=ACME"),
                {"O=ACME 0>0 4>2 c3>3", "ou=lab.O=ACME 1>0 1>0 c0>0",
                 "OU=SALES.O=ACME 2>1 3>2 c1>1", "ou=east.OU=SALES.O=ACME 1>1 1>1 c0>0"}},
        RowCase{"IncompleteBeforeMarksEveryRow",
                With([](Tree& t) { t.unread["ou=Lab"] = kErrSizeLimit; }),
                With([](Tree& t) { t.containers.push_back("ou=New"); }),
                {"o=Acme 0>0 4>4 c3>4 [before: incomplete: 1 container below not read whole "
                 "(the server's size limit cut the result)]",
                 "ou=Lab.o=Acme 1>1 1>1 c0>0 [before: the server's size limit cut the result]",
                 "ou=New.o=Acme added 0>0 0>0 c0>0 [before: not read whole]",
                 "ou=Sales.o=Acme 2>2 3>3 c1>1 [before: not read whole]",
                 "ou=East.ou=Sales.o=Acme 1>1 1>1 c0>0 [before: not read whole]"}},
        RowCase{"CancelledAfterMarksEveryRow",
                kBase,
                With([](Tree& t) {
                  // A read stopped within Sales: Lab, East and two of the people are absent on the
                  // newer side. Their containers show as removed, and the note on each row tells
                  // that the count behind it was partial.
                  t.containers = {"ou=Sales"};
                  t.entries = {{"ou=Sales", "cn=Ann", "person", "1"}};
                  t.unread["ou=Sales"] = kErrCancelled;
                  t.cancelled = true;
                }),
                {"o=Acme 0>0 4>1 c3>1 [after: incomplete: 1 container below not read whole "
                 "(partial: cancelled)]",
                 "ou=Lab.o=Acme removed 1>0 1>0 c0>0 [after: partial: cancelled]",
                 "ou=Sales.o=Acme 2>1 3>1 c1>0 [after: partial: cancelled]",
                 "ou=East.ou=Sales.o=Acme removed 1>0 1>0 c0>0 [after: partial: cancelled]"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One class is spelled differently on each side and one exists on the newer side alone, so the
// columns must merge the first and add the second.
TEST(CompareClasses, ColumnsAreTheUnionOfBothSidesWhateverTheirCase) {
  Tree after = kBase;
  after.entries.push_back({"ou=Lab", "cn=g", "GroupOfNames", "9"});
  // The new entry went to the end, so index 3 is still the printer.
  after.entries[3].cls = "DEVICE";
  ReportComparison cmp = CompareReports(Build(kBase), Build(after));
  // The columns are sorted without regard to case and take the newer spelling. An assertion that
  // stops the test is needed, as the checks below use these positions.
  ASSERT_EQ(cmp.classes, (std::vector<std::string>{"DEVICE", "GroupOfNames", "person"}));
  const ComparedRow& top = cmp.rows[0];
  // The top holds no entry directly, so the 1 here is the printer in Lab: the counts by class
  // cover the subtree.
  EXPECT_EQ(top.byClass[0].before, 1u);
  EXPECT_EQ(top.byClass[0].after, 1u);
  EXPECT_EQ(top.byClass[1].Delta(), 1);
  EXPECT_EQ(top.byClass[2].Delta(), 0);
}

struct ChangeCase {
  const char* name;
  Tree before;
  Tree after;
  std::vector<std::string> changes;
};

class CompareEntryChanges : public ::testing::TestWithParam<ChangeCase> {};

// Both sides must be comparable before the list means anything; otherwise an empty list could pass
// for "Unchanged".
TEST_P(CompareEntryChanges, FollowsEntriesByIdentity) {
  const ChangeCase& c = GetParam();
  EntryChanges got = CompareEntries(Build(c.before), Build(c.after));
  ASSERT_TRUE(got.comparable) << got.why;
  std::vector<std::string> lines;
  for (const EntryChange& change : got.changes) lines.push_back(Line(change));
  EXPECT_EQ(lines, c.changes);
}

// The third field from the left is the class, followed by the old and the new name. The entry
// itself is given by its newer name, or by its old one when it was removed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareEntryChanges,
    ::testing::Values(
        ChangeCase{"Unchanged", kBase, kBase, {}},
        ChangeCase{"MoveIsOneChange",
                   kBase,
                   With([](Tree& t) { t.entries[1].container = "ou=East.ou=Sales"; }),
                   {"moved,cn=Bob.ou=East.ou=Sales.o=Acme,person,cn=Bob.ou=Sales.o=Acme,"
                    "cn=Bob.ou=East.ou=Sales.o=Acme"}},
        ChangeCase{"Rename",
                   kBase,
                   With([](Tree& t) { t.entries[0].rdn = "cn=Anne"; }),
                   {"renamed,cn=Anne.ou=Sales.o=Acme,person,cn=Ann.ou=Sales.o=Acme,"
                    "cn=Anne.ou=Sales.o=Acme"}},
        ChangeCase{"MovedAndRenamedIsMoved",
                   kBase,
                   With([](Tree& t) {
                     // With both name and container changed, a single "moved" line is expected,
                     // with no "renamed" beside it.
                     t.entries[0].rdn = "cn=Anne";
                     t.entries[0].container = "ou=Lab";
                   }),
                   {"moved,cn=Anne.ou=Lab.o=Acme,person,cn=Ann.ou=Sales.o=Acme,"
                    "cn=Anne.ou=Lab.o=Acme"}},
        ChangeCase{"LetterCaseAloneIsNoChange",
                   kBase,
                   With([](Tree& t) {
                     // Build matches names exactly, so respelling Sales means respelling it in
                     // East's name and in the container of Ann, Bob and Cy too; one left behind
                     // would make at() throw.
                     t.entries[0].rdn = "CN=ANN";
                     t.containers[0] = "OU=sales";
                     t.containers[2] = "ou=East.OU=sales";
                     t.entries[1].container = "OU=sales";
                     t.entries[0].container = "OU=sales";
                     t.entries[2].container = "ou=East.OU=sales";
                   }),
                   {}},
        ChangeCase{"DeletedAndAddedAgainIsTwoChanges",
                   kBase,
                   With([](Tree& t) { t.entries[1].id = "22"; }),
                   {"added,cn=Bob.ou=Sales.o=Acme,person,,cn=Bob.ou=Sales.o=Acme",
                    "removed,cn=Bob.ou=Sales.o=Acme,person,cn=Bob.ou=Sales.o=Acme,"}},
        ChangeCase{"GoneWithItsContainer",
                   kBase,
                   With([](Tree& t) {
                     // East is the last container and Cy, at index 2, its one entry. Both must go
                     // together, since an entry whose container is missing cannot be built.
                     t.containers.pop_back();
                     t.entries.erase(t.entries.begin() + 2);
                   }),
                   {"removed,cn=Cy.ou=East.ou=Sales.o=Acme,person,cn=Cy.ou=East.ou=Sales.o=Acme,"}},
        ChangeCase{"IncompleteSideMarksEveryChange",
                   kBase,
                   With([](Tree& t) {
                     // Lab itself stays but is marked unread, so the missing printer is reported
                     // as removed with a note that the newer side was not read whole.
                     t.entries.pop_back();
                     t.unread["ou=Lab"] = kErrTimeout;
                   }),
                   {"removed,cn=printer.ou=Lab.o=Acme,device,cn=printer.ou=Lab.o=Acme, "
                    "[after: not read whole]"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaving the entries out on each side in turn shows that the reason names the right side; the
// older report is the first argument.
TEST(CompareEntryChanges, NeedsEntriesOnBothSides) {
  Tree without = kBase;
  without.keepEntries = false;
  EntryChanges got = CompareEntries(Build(without), Build(kBase));
  EXPECT_FALSE(got.comparable);
  EXPECT_EQ(got.why, "the older side kept no entries");
  EXPECT_TRUE(got.changes.empty());
  got = CompareEntries(Build(kBase), Build(without));
  EXPECT_FALSE(got.comparable);
  EXPECT_EQ(got.why, "the newer side kept no entries");
}

TEST(EntryIdentities, EachFormBecomesItsBytes) {
  // entryUUID and nsUniqueId spell the same 128 bits differently; objectGUID comes as bytes.
  EntryIdentity uuid = IdentityFrom("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(IdentityText(uuid), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  // The same 32 digits in upper case and in four groups of eight: neither the letter case nor the
  // place of the hyphens may change the identity.
  EXPECT_EQ(IdentityFrom("0A1B2C3D-4E5F6071-8293A4B5-C6D7E8F9"), uuid);
  // The length is given because the identity is 16 raw bytes with no terminating zero.
  std::string raw(reinterpret_cast<const char*>(uuid.bytes.data()), 16);
  EXPECT_EQ(IdentityFrom(raw), uuid);
  // A DN is hashed: the same text gives the same identity, another text another.
  EXPECT_EQ(IdentityFrom("cn=a,o=x"), IdentityFrom("cn=a,o=x"));
  EXPECT_NE(IdentityFrom("cn=a,o=x"), IdentityFrom("cn=b,o=x"));
}

}  // namespace
}  // namespace qm::test
