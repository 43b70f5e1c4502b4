// A re-count's base left in the history: a snapshot's rows, and the entries that a feed names
// looked up by identity, must bring it to the very tally that the whole base read into memory
// gives, change for change, and refuse what the whole base refuses; and the look-up must give
// back what was saved, wherever in its blobs an identity falls, and call a tampered blob damage.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "HistoryStore.h"
#include "LdapIncremental.h"
#include "ReportFormats.h"
#include "SubtreeReport.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

// Identities spread over the blobs as real ones are: not in the order the entries were counted.
EntryIdentity Id(uint64_t n) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "%08llx-0000-1000-8000-%012llx",
                static_cast<unsigned long long>((n * 2654435761u) & 0xffffffffu),
                static_cast<unsigned long long>(n));
  return IdentityFrom(uuid);
}

constexpr uint64_t kUnitA = 1, kUnitB = 2, kUnitB1 = 3, kUnitC = 4;
constexpr uint64_t kLeavesOfA = 1000, kLeavesOfB1 = 5;

uint64_t LeafOfA(uint64_t i) { return 100 + i; }
uint64_t LeafOfB1(uint64_t i) { return 5000 + i; }

// o=T holding ou=A (a thousand people, so that its entries span several blobs), ou=B holding
// ou=B1 (five people), and an empty ou=C. A unit's entry is an entry of its parent.
SubtreeReport BaseReport() {
  SubtreeTally t;
  t.hasEntries = true;
  uint32_t top = t.AddNode(-1, "o=T");
  uint32_t a = t.AddNode(static_cast<int32_t>(top), "ou=A");
  t.CountEntry(top, "organizationalUnit", Id(kUnitA), "ou=A");
  uint32_t b = t.AddNode(static_cast<int32_t>(top), "ou=B");
  t.CountEntry(top, "organizationalUnit", Id(kUnitB), "ou=B");
  uint32_t b1 = t.AddNode(static_cast<int32_t>(b), "ou=B1");
  t.CountEntry(b, "organizationalUnit", Id(kUnitB1), "ou=B1");
  t.AddNode(static_cast<int32_t>(top), "ou=C");
  t.CountEntry(top, "organizationalUnit", Id(kUnitC), "ou=C");
  for (uint64_t i = 0; i < kLeavesOfA; ++i) {
    t.CountEntry(a, i % 7 == 0 ? "groupOfNames" : "person", Id(LeafOfA(i)),
                 "cn=a" + std::to_string(i));
  }
  for (uint64_t i = 0; i < kLeavesOfB1; ++i) {
    t.CountEntry(b1, "person", Id(LeafOfB1(i)), "cn=b" + std::to_string(i));
  }
  t.feedState = "sync 00";  // a base a re-count may start from
  return BuildReport(t, false);
}

FeedChange Now(uint64_t id, const std::string& dn, std::vector<std::string> classes) {
  FeedChange c;
  c.id = Id(id);
  c.entry.dn = dn;
  c.entry.classes = std::move(classes);
  return c;
}
FeedChange Person(uint64_t id, const std::string& dn) { return Now(id, dn, {"top", "person"}); }
FeedChange Unit(uint64_t id, const std::string& dn) {
  return Now(id, dn, {"top", "organizationalUnit"});
}
FeedChange Gone(uint64_t id) {
  FeedChange c;
  c.id = Id(id);
  c.deleted = true;
  return c;
}

struct Case {
  const char* what;
  std::vector<FeedChange> feed;
  bool applies;
  uint64_t objects;     // below the top, when it applies
  uint64_t containers;  // below the top, when it applies
};

class RecountBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Open(dir_.Path() + "/history.sqlite").Ok());
    SnapshotInfo info{1, "T", "ldap://t", "o=T"};
    ASSERT_TRUE(store_.Save(BaseReport(), info, id_).Ok());
  }
  // The base read whole, as a re-count that keeps its entries reads it.
  SubtreeTally Whole() {
    SnapshotSummary summary;
    SubtreeReport report;
    EXPECT_TRUE(store_.Load(id_, summary, report).Ok());
    return TallyFromReport(std::move(report));
  }
  // Its rows alone, the entries looked up as the feed names them.
  SubtreeTally Rows() {
    SnapshotSummary summary;
    SubtreeReport report;
    std::vector<SubtreeTally::NodeEntry> own;
    EXPECT_TRUE(store_.LoadRows(id_, summary, report, own).Ok());
    EXPECT_TRUE(summary.entriesById);
    EXPECT_TRUE(report.entries.empty());
    SubtreeTally t = TallyFromRows(report);
    t.nodeEntries = std::move(own);
    t.findEntries = [this](const std::vector<EntryIdentity>& ids, std::vector<TallyEntry>& found) {
      looked += ids.size();
      return store_.FindEntries(id_, ids, found).Ok();
    };
    return t;
  }

  TempDir dir_;
  HistoryStore store_;
  int64_t id_ = 0;
  size_t looked = 0;
};

TEST_F(RecountBase, RowsAndLookedUpEntriesGiveWhatTheWholeBaseGives) {
  const std::vector<Case> cases = {
      {"nothing changed", {}, true, 1009, 4},
      {"a person deleted", {Gone(LeafOfA(3))}, true, 1008, 4},
      {"a person of another class now", {Now(LeafOfA(7), "cn=a7,ou=A,o=T", {"top", "device"})},
       true, 1009, 4},
      {"a person moved to another unit", {Person(LeafOfA(10), "cn=a10,ou=B1,ou=B,o=T")}, true,
       1009, 4},
      {"a person renamed", {Person(LeafOfA(11), "cn=renamed,ou=A,o=T")}, true, 1009, 4},
      {"a new unit with a new person",
       {Unit(9000, "ou=D,o=T"), Person(9001, "cn=d,ou=D,o=T")}, true, 1011, 5},
      {"a unit moved whole below another", {Unit(kUnitB1, "ou=B1,ou=A,o=T")}, true, 1009, 4},
      {"a unit renamed, its people with it", {Unit(kUnitB, "ou=Renamed,o=T")}, true, 1009, 4},
      {"a unit moved out of the subtree with all it holds", {Unit(kUnitB, "ou=B,o=Elsewhere")},
       true, 1002, 2},
      {"an empty unit deleted", {Gone(kUnitC)}, true, 1008, 3},
      {"a person moved in from elsewhere", {Person(9100, "cn=in,ou=C,o=T")}, true, 1010, 4},
      {"a deletion of an entry never counted", {Gone(9200)}, true, 1009, 4},
      {"a person moved out, then a person added",
       {Person(LeafOfA(0), "cn=a0,o=Elsewhere"), Person(9300, "cn=new,ou=A,o=T")}, true, 1009, 4},
      {"a unit deleted while its people stay", {Gone(kUnitB1)}, false, 0, 0},
      {"a person below a unit nobody knew", {Person(9400, "cn=x,ou=Nowhere,o=T")}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SubtreeTally whole = Whole(), rows = Rows(), fromWhole, fromRows;
    std::string whyWhole, whyRows;
    bool appliedWhole = ApplyFeed(whole, "o=T", c.feed, fromWhole, whyWhole);
    looked = 0;
    bool appliedRows = ApplyFeed(rows, "o=T", c.feed, fromRows, whyRows);
    EXPECT_EQ(appliedWhole, c.applies) << whyWhole;
    EXPECT_EQ(appliedRows, c.applies) << whyRows;
    EXPECT_EQ(whyRows, whyWhole);
    EXPECT_LE(looked, c.feed.size());  // only the entries the feed names
    if (!appliedWhole || !appliedRows) continue;
    SubtreeReport a = BuildReport(std::move(fromWhole), false);
    SubtreeReport b = BuildReport(std::move(fromRows), false);
    EXPECT_EQ(a.rows[0].subtreeObjects, c.objects);
    EXPECT_EQ(a.rows[0].subtreeContainers, c.containers);
    EXPECT_EQ(ReportCsv(b), ReportCsv(a));
    EXPECT_TRUE(a.hasEntries);
    EXPECT_FALSE(b.hasEntries);  // a count to save keeps its own
  }
}

// Every identity asked for is found where it is held, wherever its blob begins or ends, and one
// the snapshot lacks is left out: before the first, between two, after the last.
TEST_F(RecountBase, LookUpsFindWhatWasSavedAndNothingElse) {
  const SubtreeReport saved = BaseReport();
  std::map<EntryIdentity, const TallyEntry*> held;
  for (const TallyEntry& e : saved.entries) held.emplace(e.id, &e);
  std::vector<EntryIdentity> all;
  for (const auto& [id, e] : held) all.push_back(id);
  ASSERT_GT(all.size(), 3 * 256u);  // several blobs of 256
  EntryIdentity before{}, after{}, between = all[200];
  after.bytes.fill(0xff);
  between.bytes[15] ^= 1;
  ASSERT_EQ(held.count(between), 0u);
  ASSERT_LT(before, all.front());
  std::vector<EntryIdentity> ask = {before,   all[0],   all[255], all[256], between,
                                    all[511], all[512], all[600], all.back(), after};
  std::sort(ask.begin(), ask.end());
  std::vector<TallyEntry> found;
  ASSERT_TRUE(store_.FindEntries(id_, ask, found).Ok());
  ASSERT_EQ(found.size(), ask.size() - 3);
  for (const TallyEntry& f : found) {
    auto it = held.find(f.id);
    ASSERT_NE(it, held.end());
    EXPECT_EQ(f.container, it->second->container);
    EXPECT_EQ(f.cls, it->second->cls);
  }
  // All of them at once, as a feed that names every entry would.
  ASSERT_TRUE(store_.FindEntries(id_, all, found).Ok());
  EXPECT_EQ(found.size(), all.size());
  // Each unit's own entry comes with its row.
  SnapshotSummary summary;
  SubtreeReport rows;
  std::vector<SubtreeTally::NodeEntry> own;
  ASSERT_TRUE(store_.LoadRows(id_, summary, rows, own).Ok());
  ASSERT_EQ(own.size(), rows.rows.size());
  EXPECT_FALSE(own[0].known);  // the top is no entry of its tally
  for (size_t i = 1; i < rows.rows.size(); ++i) {
    SCOPED_TRACE(rows.rows[i].container);
    ASSERT_TRUE(own[i].known);
    EXPECT_EQ(rows.classes.at(own[i].cls), "organizationalUnit");
    const TallyEntry* e = held.at(own[i].id);
    EXPECT_EQ(e->container, static_cast<uint32_t>(rows.rows[i].parent));
  }
}

TEST_F(RecountBase, ATamperedBlobOrKeyIsDamage) {
  const std::string path = dir_.Path() + "/history.sqlite";
  std::vector<EntryIdentity> ask;
  for (const TallyEntry& e : BaseReport().entries) ask.push_back(e.id);
  std::sort(ask.begin(), ask.end());
  for (const char* sql :
       {"UPDATE snapshot_entry_key SET first = x'ffffffffffffffffffffffffffffffff' WHERE chunk = 1",
        "UPDATE snapshot_entries SET data = substr(data, 1, 100) WHERE chunk = 2",
        "DELETE FROM snapshot_entries WHERE chunk = 3"}) {
    SCOPED_TRACE(sql);
    SetUp();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string where = std::string(sql) + " AND snapshot = " + std::to_string(id_);
    EXPECT_EQ(sqlite3_exec(db, where.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    std::vector<TallyEntry> found;
    HistoryResult r = store_.FindEntries(id_, ask, found);
    EXPECT_EQ(r.status, HistoryStatus::kDamaged) << r.message;
  }
}

}  // namespace
}  // namespace qm::test
