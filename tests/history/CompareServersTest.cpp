// quillmere-count's --entries, --compare and --changes against real servers, each with the
// identity it keeps: slapd (entryUUID), 389 Directory Server (nsUniqueId) and the Samba AD DC
// (objectGUID, binary). On each, a small subtree is saved with its entries, then changed: an
// entry moved to another container, one renamed, one deleted and added again under its old name
// (a new identity). The comparison must show the move and the rename as one change each, the
// re-added entry as a removal and an addition, and the containers' counts with their deltas.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Dirsrv.h"
#include "HistoryStore.h"
#include "SambaDc.h"
#include "Slapd.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

constexpr auto kHang = std::chrono::seconds(300);

std::vector<std::vector<std::string>> CsvRows(const std::string& csv) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(csv);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ',');) fields.push_back(f);
    if (!line.empty() && line.back() == ',') fields.push_back("");
    rows.push_back(fields);
  }
  return rows;
}

// One server's side of the scenario.
struct Scenario {
  std::string settings;   // the [tree] section's lines: source, login, CA
  std::string top;        // LDAP DN of the subtree the test owns
  std::string leafClass;  // the class its entries are counted under
  std::string leafBody;   // the attributes of an entry "cn: NAME" after its objectClass lines
  std::function<void(const std::string&)> modify;
};

std::string Dotted(std::string dn) {
  std::replace(dn.begin(), dn.end(), ',', '.');
  return dn;
}

std::string Leaf(const Scenario& s, const std::string& cn, const std::string& parent) {
  return "dn: cn=" + cn + "," + parent + "\n" + s.leafBody + "cn: " + cn + "\n\n";
}

std::string Unit(const std::string& dn) {
  std::string ou = dn.substr(3, dn.find(',') - 3);
  return "dn: " + dn + "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}

// The subtree: ou=A with ann and bob, ou=B with cy.
std::string Subtree(const Scenario& s) {
  const std::string a = "ou=A," + s.top, b = "ou=B," + s.top;
  return Unit(s.top) + Unit(a) + Unit(b) + Leaf(s, "ann", a) + Leaf(s, "bob", a) + Leaf(s, "cy", b);
}

class CompareOnServer {
 public:
  explicit CompareOnServer(const Scenario& s) : s_(s) {
    config_ = dir_.Write("client.ini", "[tree NET]\n" + s.settings +
                                           "\ntimeout = 30\n[connection]\ntree = NET\n"
                                           "primary = yes\n");
    history_ = dir_.Path() + "/history.sqlite";
  }
  ProgramRun Count(std::vector<std::string> args) {
    args.insert(args.begin(), QM_COUNT_PROGRAM);
    args.push_back(Dotted(s_.top));
    return RunProgram(args, {{"QUILLMERE_CLIENT_CONFIG", config_}, {"QUILLMERE_HISTORY", history_}},
                      kHang);
  }

  void Run() {
    const std::string top = Dotted(s_.top);
    ProgramRun saved = Count({"--save", "--entries", "--format", "csv"});
    ASSERT_EQ(saved.exit, 0) << saved.err << saved.out;

    // Every entry kept its server's identity, not one made up from its name.
    {
      HistoryStore store;
      ASSERT_TRUE(store.Open(history_).Ok());
      SnapshotSummary summary;
      SubtreeReport report;
      ASSERT_TRUE(store.Load(1, summary, report).Ok());
      ASSERT_TRUE(report.hasEntries);
      ASSERT_EQ(report.entries.size(), 5u);  // two units and three leaves below the top
      for (const TallyEntry& e : report.entries) {
        std::string full =
            ChildContainer(report.rows[e.container].container, std::string(report.EntryName(e)));
        EXPECT_NE(e.id, IdentityFromName(full)) << full << " has no identity of its server's";
      }
    }

    const std::string a = "ou=A," + s_.top, b = "ou=B," + s_.top;
    s_.modify("dn: cn=ann," + a +
              "\nchangetype: modrdn\nnewrdn: cn=ann\ndeleteoldrdn: 1\n"
              "newsuperior: " +
              b + "\n\n" + "dn: cn=bob," + a +
              "\nchangetype: modrdn\nnewrdn: cn=robert\ndeleteoldrdn: 1\n\n" + "dn: cn=cy," + b +
              "\nchangetype: delete\n\n" + Leaf(s_, "cy", b));

    ProgramRun rows = Count({"--compare", "latest", "--format", "csv"});
    ASSERT_EQ(rows.exit, 0) << rows.err;
    auto table = CsvRows(rows.out);
    ASSERT_GE(table.size(), 4u) << rows.out;
    std::map<std::string, size_t> column;
    for (size_t i = 0; i < table[0].size(); ++i) column[table[0][i]] = i;
    std::map<std::string, std::vector<std::string>> byContainer;
    for (size_t r = 1; r < table.size(); ++r) byContainer[Fold(table[r][0])] = table[r];
    auto cell = [&](const std::string& container, const std::string& name) {
      const auto& row = byContainer[Fold(container)];
      return row.size() > column.at(name) ? row[column.at(name)] : std::string("?");
    };
    EXPECT_EQ(cell("ou=A." + top, "objects"), "1");  // robert
    EXPECT_EQ(cell("ou=A." + top, "before:objects"), "2");
    EXPECT_EQ(cell("ou=A." + top, "delta:objects"), "-1");
    EXPECT_EQ(cell("ou=B." + top, "objects"), "2");  // ann and the new cy
    EXPECT_EQ(cell("ou=B." + top, "delta:objects"), "1");
    EXPECT_EQ(cell(top, "delta:objects_in_subtree"), "0");
    EXPECT_EQ(cell(top, "before:objects_in_subtree"), "5");
    EXPECT_EQ(cell("ou=B." + top, "delta:class:" + s_.leafClass), "1");
    EXPECT_EQ(cell("ou=A." + top, "status"), "");

    ProgramRun changes = Count({"--compare", "latest", "--changes"});
    ASSERT_EQ(changes.exit, 0) << changes.err;
    const std::string c = s_.leafClass;
    const std::string want = std::string("change,entry,class,from,to,status\n") +
                             "moved,cn=ann.ou=B." + top + "," + c + ",cn=ann.ou=A." + top +
                             ",cn=ann.ou=B." + top + ",\n" + "added,cn=cy.ou=B." + top + "," + c +
                             ",,cn=cy.ou=B." + top + ",\n" + "removed,cn=cy.ou=B." + top + "," + c +
                             ",cn=cy.ou=B." + top + ",,\n" + "renamed,cn=robert.ou=A." + top + "," +
                             c + ",cn=bob.ou=A." + top + ",cn=robert.ou=A." + top + ",\n";
    // The server spells the names; their letter case is its own.
    EXPECT_EQ(Fold(changes.out), Fold(want));

    // A second snapshot with entries, compared with the first: the same changes, no count.
    ASSERT_EQ(Count({"--save", "--entries"}).exit, 0);
    ProgramRun between = Count({"--compare", "1", "--to", "latest", "--changes"});
    EXPECT_EQ(between.exit, 0) << between.err;
    EXPECT_EQ(Fold(between.out), Fold(want));
  }

 private:
  Scenario s_;
  TempDir dir_;
  std::string config_, history_;
};

const char* const kPersonBody = "objectClass: top\nobjectClass: person\nsn: x\n";

TEST(CompareOnServers, SlapdFollowsEntriesByEntryUuid) {
  Scenario s;
  s.top = "ou=Cmp,o=Test";
  s.leafClass = "person";
  s.leafBody = kPersonBody;
  std::string ldif = "dn: o=Test\nobjectClass: organization\no: Test\n\n" + Subtree(s);
  Slapd slapd(SlapdOptions{"o=Test", ldif});
  s.settings = "source = " + slapd.Url() + "\nbind_dn = " + slapd.AdminDn() +
               "\npassword_file = " + slapd.PasswordFile() + "\nallow_cleartext_password = yes";
  s.modify = [&](const std::string& change) { slapd.Modify(change); };
  CompareOnServer(s).Run();
}

// An anonymous login under a size limit smaller than the subtree: the count walks listing by
// listing, and each listing asks for the identities.
TEST(CompareOnServers, SlapdListingByListingFollowsEntriesByEntryUuid) {
  Scenario s;
  s.top = "ou=Cmp,o=Test";
  s.leafClass = "person";
  s.leafBody = kPersonBody;
  std::string ldif = "dn: o=Test\nobjectClass: organization\no: Test\n\n" + Subtree(s);
  Slapd slapd(SlapdOptions{"o=Test", ldif, 4});
  s.settings = "source = " + slapd.Url();
  s.modify = [&](const std::string& change) { slapd.Modify(change); };
  CompareOnServer(s).Run();
}

TEST(CompareOnServers, DirsrvFollowsEntriesByNsUniqueId) {
  Scenario s;
  s.top = "ou=Cmp,o=Cmp389";
  s.leafClass = "person";
  s.leafBody = kPersonBody;
  std::string ldif =
      "dn: o=Cmp389\nobjectClass: top\nobjectClass: organization\no: Cmp389\n\n" + Subtree(s);
  Dirsrv dirsrv(DirsrvOptions{"o=Cmp389", ldif});
  s.settings = "source = " + dirsrv.Url() + "\nbind_dn = " + dirsrv.AdminDn() +
               "\npassword_file = " + dirsrv.PasswordFile() + "\nallow_cleartext_password = yes";
  s.modify = [&](const std::string& change) { dirsrv.Modify(change); };
  CompareOnServer(s).Run();
}

TEST(CompareOnServers, SambaFollowsEntriesByObjectGuid) {
  SambaDc& dc = SambaDc::Shared();
  Scenario s;
  // A subtree of this run's own, taken away at the end: the DC is shared with other tests.
  s.top = "OU=Cmp" + std::to_string(getpid()) + "," + SambaDc::kDomainDn;
  s.leafClass = "contact";
  s.leafBody = "objectClass: top\nobjectClass: contact\n";
  s.settings = "source = " + dc.SecureUrl() + "\nbind_dn = " + SambaDc::kAdminDn +
               "\npassword_file = " + dc.PasswordFile() + "\nca_file = " + dc.CaFile();
  s.modify = [&](const std::string& change) { dc.Modify(change); };
  dc.Modify(Subtree(s));
  CompareOnServer(s).Run();
  const std::string a = "ou=A," + s.top, b = "ou=B," + s.top;
  dc.Modify("dn: cn=robert," + a + "\nchangetype: delete\n\n" + "dn: cn=ann," + b +
            "\nchangetype: delete\n\n" + "dn: cn=cy," + b + "\nchangetype: delete\n\n" +
            "dn: " + a + "\nchangetype: delete\n\n" + "dn: " + b + "\nchangetype: delete\n\n" +
            "dn: " + s.top + "\nchangetype: delete\n\n");
}

}  // namespace
}  // namespace qm::test
