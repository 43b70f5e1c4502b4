// Named counts on real servers: each preset of a server's kind counted per container, compared
// with what ldapsearch finds for the same filter below the same container on slapd, 389 Directory
// Server and the Samba AD DC; a filter the server refuses leaves its column without a number;
// hostile filter text changes nothing but its own column; and quillmere-count's --filter.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CountPresets.h"
#include "Dirsrv.h"
#include "LdapFixture.h"
#include "SambaDc.h"
#include "Slapd.h"
#include "SubtreeReport.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

// A DN's dotted form, a "." inside a value written "\2E".
std::string DottedDn(const std::string& dn) {
  std::string out;
  for (char c : dn) out += c == '.' ? std::string("\\2E") : std::string(1, c == ',' ? '.' : c);
  return out;
}

// The DNs an ldapsearch of `filter` below `base` names (paged, no attributes).
std::vector<std::string> LdapsearchDns(const std::string& url, const std::string& bindDn,
                                       const std::string& passwordFile, const std::string& base,
                                       const std::string& filter) {
  std::string out = RunLdapTool("ldapsearch", url, bindDn, passwordFile,
                                "-LLL -o ldif-wrap=no -E pr=1000/noprompt -b '" + base +
                                    "' -s sub '" + filter + "' 1.1",
                                "", "ldapsearch " + filter);
  std::vector<std::string> dns;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("dn: ", 0) == 0) dns.push_back(line.substr(4));
  }
  return dns;
}

// Per row of the report, the entries of `dns` strictly below its container: what its count must be.
void ExpectCountsAsFound(const SubtreeReport& report, size_t column,
                         const std::vector<std::string>& dns) {
  ASSERT_FALSE(report.counts[column].failed) << report.counts[column].status;
  std::vector<std::string> dotted;
  for (const std::string& dn : dns) dotted.push_back(Fold(DottedDn(dn)));
  for (const ReportRow& row : report.rows) {
    std::string below = "." + Fold(row.container);
    uint64_t want = 0;
    for (const std::string& d : dotted) {
      if (d.size() > below.size() && d.compare(d.size() - below.size(), below.size(), below) == 0) {
        ++want;
      }
    }
    EXPECT_EQ(row.subtreeByCount[column], want)
        << report.counts[column].name << " below " << row.container;
    EXPECT_TRUE(CountCellComplete(report, row, column)) << row.container;
  }
}

std::string Entry(const std::string& dn, const std::string& body) {
  return "dn: " + dn + "\n" + body + "\n";
}
std::string Unit(const std::string& rdnValue, const std::string& parent) {
  return Entry("ou=" + rdnValue + "," + parent,
               "objectClass: organizationalUnit\nou: " + rdnValue + "\n");
}
// A person; `extra` adds attribute lines (a lock).
std::string Person(const std::string& cn, const std::string& parent, const std::string& extra = "") {
  return Entry("cn=" + cn + "," + parent, "objectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn +
                                              "\n" + extra);
}

const std::string kSuffix = "dc=example,dc=com";

// People in two levels, two kinds of group, a plain person that is no inetOrgPerson, and locks in
// the server's own way (`lock`: the attribute line that locks an account there).
std::string DirectoryLdif(const std::string& lock) {
  std::string people = "ou=People," + kSuffix;
  std::string staff = "ou=Staff," + people;
  std::string groups = "ou=Groups," + kSuffix;
  return Entry(kSuffix, "objectClass: domain\ndc: example\n") + Unit("People", kSuffix) +
         Person("ann", people) + Person("bob", people, lock) + Unit("Staff", people) +
         Person("cid", staff) + Person("dee", staff, lock) + Person("eve", staff) +
         Entry("cn=plain," + people, "objectClass: person\ncn: plain\nsn: plain\n") +
         Unit("Groups", kSuffix) +
         Entry("cn=admins," + groups, "objectClass: groupOfNames\ncn: admins\nmember: cn=ann," +
                                          people + "\n") +
         Entry("cn=ops," + groups, "objectClass: groupOfUniqueNames\ncn: ops\nuniqueMember: cn=bob," +
                                       people + "\n") +
         Unit("Empty", kSuffix);
}

class NamedCounts : public LdapClientTest {
 protected:
  SubtreeReport Report(const std::string& container, const std::vector<NamedCount>& counts,
                       int32_t want = 0) {
    TallyRequest request;
    request.counts = counts;
    SubtreeTally tally;
    EXPECT_EQ(TallySubtree(ctx_, container, request, {}, tally), want);
    return BuildReport(tally, false);
  }
  bool Login(const std::string& url, const std::string& bindDn, const std::string& passwordFile,
             const std::string& more = "") {
    if (!StartClient("source = " + url + "\nbind_dn = " + bindDn + "\npassword_file = " +
                     passwordFile + "\nallow_cleartext_password = yes\ntimeout = 30\n" + more)) {
      return false;
    }
    EXPECT_EQ(ChangeTree(ctx_, kTree), 0);
    return !HasFailure();
  }
  static size_t Column(const SubtreeReport& report, const std::string& name) {
    for (size_t c = 0; c < report.counts.size(); ++c) {
      if (report.counts[c].name == name) return c;
    }
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
};

TEST_F(NamedCounts, OpenLdapPresetsCountAsLdapsearchFindsOnSlapd) {
  Slapd slapd(SlapdOptions{.suffix = kSuffix,
                           .ldif = DirectoryLdif("pwdAccountLockedTime: 20240101000000Z\n"),
                           .ppolicy = true});
  ASSERT_TRUE(Login(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile()));
  std::vector<NamedCount> presets = PresetCounts(ServerKind::kOpenLdap);
  SubtreeReport report = Report(DottedDn(kSuffix), presets);
  ASSERT_EQ(report.counts.size(), presets.size());
  EXPECT_TRUE(report.Complete());
  for (size_t c = 0; c < presets.size(); ++c) {
    SCOPED_TRACE(presets[c].name);
    ExpectCountsAsFound(report, c,
                        LdapsearchDns(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(), kSuffix,
                                      presets[c].filter));
  }
  // Not agreement on nothing: the tree has each of them.
  EXPECT_EQ(report.rows[0].subtreeByCount[Column(report, "people")], 5u);
  EXPECT_EQ(report.rows[0].subtreeByCount[Column(report, "groups")], 2u);
  EXPECT_EQ(report.rows[0].subtreeByCount[Column(report, "pwd-locked")], 2u);
}

TEST_F(NamedCounts, DirsrvPresetsCountAsLdapsearchFinds) {
  Dirsrv dirsrv(DirsrvOptions{kSuffix, DirectoryLdif("nsAccountLock: true\n")});
  ASSERT_TRUE(Login(dirsrv.Url(), dirsrv.AdminDn(), dirsrv.PasswordFile()));
  std::vector<NamedCount> presets = PresetCounts(ServerKind::k389);
  SubtreeReport report = Report(DottedDn(kSuffix), presets);
  ASSERT_EQ(report.counts.size(), presets.size());
  for (size_t c = 0; c < presets.size(); ++c) {
    SCOPED_TRACE(presets[c].name);
    ExpectCountsAsFound(report, c,
                        LdapsearchDns(dirsrv.Url(), dirsrv.AdminDn(), dirsrv.PasswordFile(),
                                      kSuffix, presets[c].filter));
  }
  EXPECT_EQ(report.rows[0].subtreeByCount[Column(report, "people")], 5u);
  EXPECT_EQ(report.rows[0].subtreeByCount[Column(report, "groups")], 2u);
  EXPECT_EQ(report.rows[0].subtreeByCount[Column(report, "locked")], 2u);
}

TEST_F(NamedCounts, ActiveDirectoryPresetsCountAsLdapsearchFindsOnSamba) {
  SambaDc& dc = SambaDc::Shared();
  ASSERT_TRUE(StartClient("source = " + dc.SecureUrl() + "\nbind_dn = " + SambaDc::kAdminDn +
                          "\npassword_file = " + dc.PasswordFile() + "\nca_file = " + dc.CaFile() +
                          "\ntimeout = 30"));
  ASSERT_EQ(ChangeTree(ctx_, kTree), 0);
  std::vector<NamedCount> presets = PresetCounts(ServerKind::kActiveDirectory);
  SubtreeReport report = Report(DottedDn(SambaDc::kDomainDn), presets);
  ASSERT_EQ(report.counts.size(), presets.size());
  for (size_t c = 0; c < presets.size(); ++c) {
    SCOPED_TRACE(presets[c].name);
    ExpectCountsAsFound(report, c, dc.SearchDns(SambaDc::kDomainDn, "sub", presets[c].filter));
  }
  // The fixture's people, the controller and three workstations, the built-in groups, and the
  // disabled accounts provisioning makes (krbtgt, Guest).
  EXPECT_GE(report.rows[0].subtreeByCount[Column(report, "users")],
            static_cast<uint64_t>(SambaDc::kPeople));
  EXPECT_GE(report.rows[0].subtreeByCount[Column(report, "computers")], 4u);
  EXPECT_GT(report.rows[0].subtreeByCount[Column(report, "groups")], 0u);
  EXPECT_GE(report.rows[0].subtreeByCount[Column(report, "disabled-users")], 2u);
}

// A filter the server refuses has no number in any row, and the report is incomplete; the other
// columns and the class columns are as they are without it.
TEST_F(NamedCounts, ARefusedFilterLeavesItsColumnWithoutANumber) {
  Dirsrv dirsrv(DirsrvOptions{kSuffix, DirectoryLdif("nsAccountLock: true\n")});
  ASSERT_TRUE(Login(dirsrv.Url(), dirsrv.AdminDn(), dirsrv.PasswordFile()));
  NamedCount people{"people", "(objectClass=inetOrgPerson)"};
  NamedCount refused{"refused", "(cn:9.9.9.9.9:=ann)"};  // no such matching rule
  SubtreeReport alone = Report(DottedDn(kSuffix), {people});
  SubtreeReport both = Report(DottedDn(kSuffix), {people, refused});
  ASSERT_EQ(both.counts.size(), 2u);
  EXPECT_TRUE(both.counts[1].failed);
  EXPECT_NE(both.counts[1].status.find("not counted"), std::string::npos) << both.counts[1].status;
  // The server's own reason (389 DS answers an unknown matching rule so).
  EXPECT_NE(both.counts[1].status.find("Bad search filter"), std::string::npos)
      << both.counts[1].status;
  EXPECT_FALSE(both.Complete());
  EXPECT_TRUE(alone.Complete());
  for (size_t r = 0; r < both.rows.size(); ++r) {
    EXPECT_EQ(CountCell(both, both.rows[r], 1), "") << both.rows[r].container;
    EXPECT_EQ(both.rows[r].subtreeByCount[0], alone.rows[r].subtreeByCount[0]);
    EXPECT_EQ(both.rows[r].subtreeObjects, alone.rows[r].subtreeObjects);
  }
}

// Filter text made to break out of its search (a second filter after the first, an escaped
// parenthesis, a wildcard written as an escape) counts only what it says, in its own column.
TEST_F(NamedCounts, HostileFilterTextChangesNothingButItsOwnColumn) {
  Slapd slapd(SlapdOptions{.suffix = kSuffix, .ldif = DirectoryLdif("")});
  ASSERT_TRUE(Login(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile()));
  NamedCount people{"people", "(objectClass=inetOrgPerson)"};
  SubtreeReport alone = Report(DottedDn(kSuffix), {people});
  SubtreeReport hostile =
      Report(DottedDn(kSuffix), {people,
                                 {"escaped", "(cn=ann\\29\\28objectClass=\\2a)"},
                                 {"star", "(cn=\\2a)"},
                                 {"nul", "(cn=a\\00nn)"}});
  ASSERT_EQ(hostile.counts.size(), 4u);
  for (size_t c = 1; c < 4; ++c) {
    EXPECT_FALSE(hostile.counts[c].failed) << hostile.counts[c].status;
    EXPECT_EQ(hostile.rows[0].subtreeByCount[c], 0u) << hostile.counts[c].name;
  }
  ASSERT_EQ(hostile.rows.size(), alone.rows.size());
  for (size_t r = 0; r < alone.rows.size(); ++r) {
    EXPECT_EQ(hostile.rows[r].subtreeByCount[0], alone.rows[r].subtreeByCount[0]);
    EXPECT_EQ(hostile.rows[r].subtreeObjects, alone.rows[r].subtreeObjects);
    EXPECT_EQ(hostile.rows[r].subtreeByClass, alone.rows[r].subtreeByClass);
  }
}

// The tree's own count.NAME keys are counted with every report; a caller's count of the same
// name replaces the tree's.
TEST_F(NamedCounts, TheTreesOwnCountsComeWithEveryReport) {
  Slapd slapd(SlapdOptions{.suffix = kSuffix, .ldif = DirectoryLdif("")});
  ASSERT_TRUE(Login(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                    "count.people = (objectClass=inetOrgPerson)\ncount.units = "
                    "(objectClass=organizationalUnit)\n"));
  SubtreeReport own = Report(DottedDn(kSuffix), {});
  ASSERT_EQ(own.counts.size(), 2u);
  EXPECT_EQ(own.rows[0].subtreeByCount[Column(own, "people")], 5u);
  EXPECT_EQ(own.rows[0].subtreeByCount[Column(own, "units")], 4u);
  SubtreeReport replaced = Report(DottedDn(kSuffix), {{"people", "(cn=ann)"}});
  ASSERT_EQ(replaced.counts.size(), 2u);
  EXPECT_EQ(replaced.rows[0].subtreeByCount[Column(replaced, "people")], 1u);
}

// Size limits, as the report meets them: 389 DS applies its limit to each page, so a search it
// refuses at once is asked again in smaller pages; slapd's applies to a whole search, paged or
// not, so the subtree is walked and each container counted by a one-level search of its own.
// Either way the column is whole, never cut at the limit.
std::string LimitedLdif() {
  std::string ldif = Entry(kSuffix, "objectClass: domain\ndc: example\n");
  for (int u = 0; u < 5; ++u) {
    std::string unit = "u" + std::to_string(u);
    ldif += Unit(unit, kSuffix);
    for (int p = 0; p < 6; ++p) {
      ldif += Person(unit + "p" + std::to_string(p), "ou=" + unit + "," + kSuffix);
    }
  }
  return ldif;
}

TEST_F(NamedCounts, ASizeLimitOnDirsrvIsPagedPast) {
  Dirsrv dirsrv(DirsrvOptions{.suffix = kSuffix, .ldif = LimitedLdif(), .sizeLimit = 10,
                              .reader = true});
  ASSERT_TRUE(Login(dirsrv.Url(), dirsrv.ReaderDn(), dirsrv.PasswordFile()));
  SubtreeReport report = Report(DottedDn(kSuffix), {{"people", "(objectClass=inetOrgPerson)"}});
  ASSERT_EQ(report.counts.size(), 1u);
  EXPECT_FALSE(report.counts[0].failed) << report.counts[0].status;
  EXPECT_TRUE(report.Complete()) << report.rows[0].status;
  EXPECT_EQ(report.rows[0].subtreeByCount[0], 30u);
}

TEST_F(NamedCounts, ASizeLimitOnSlapdIsWalkedPast) {
  Slapd slapd(SlapdOptions{.suffix = kSuffix, .ldif = LimitedLdif(), .sizeLimit = 10,
                           .reader = true});
  ASSERT_TRUE(Login(slapd.Url(), slapd.ReaderDn(), slapd.PasswordFile()));
  SubtreeReport report = Report(DottedDn(kSuffix), {{"people", "(objectClass=inetOrgPerson)"}});
  ASSERT_EQ(report.counts.size(), 1u);
  EXPECT_FALSE(report.counts[0].failed) << report.counts[0].status;
  EXPECT_TRUE(report.Complete()) << report.rows[0].status;
  EXPECT_EQ(report.rows[0].subtreeByCount[0], 30u);
  for (const ReportRow& row : report.rows) {
    if (row.depth == 1) {
      EXPECT_EQ(row.subtreeByCount[0], 6u) << row.container;
    }
  }
}

// quillmere-count --filter: a malformed one exits 2 before anything is asked of the server (it
// logs no search), naming the filter; a good one adds its column.
TEST(CountFilterOption, MalformedFiltersExitTwoBeforeCountingAndGoodOnesAddAColumn) {
  Slapd slapd(SlapdOptions{.suffix = kSuffix, .ldif = DirectoryLdif("")});
  TempDir dir;
  std::string config = dir.Write(
      "client.ini", "[tree CORP]\nsource = " + slapd.Url() + "\nbind_dn = " + slapd.AdminDn() +
                        "\npassword_file = " + slapd.PasswordFile() +
                        "\nallow_cleartext_password = yes\ncount.units = "
                        "(objectClass=organizationalUnit)\n[connection]\ntree = CORP\nprimary = "
                        "yes\n");
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{QM_COUNT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {{"QUILLMERE_CLIENT_CONFIG", config}}, std::chrono::seconds(120));
  };
  struct Bad {
    const char* what;
    std::string arg;
    const char* says;
  };
  const Bad bad[] = {
      {"no name", "--filter=(cn=a)", "NAME=FILTER"},
      {"an unbalanced filter", "--filter=x=(cn=a", "x: \"(cn=a\" is not a valid LDAP filter"},
      {"a second filter after the first", "--filter=x=(cn=a))(|(objectClass=*)",
       "text after the filter"},
      {"a bare parenthesis in a value", "--filter=x=(cn=a(b)", "\\28"},
      {"no parentheses", "--filter=x=cn=a", "expected \"(\""},
      {"a name with a blank", "--filter=a b=(cn=a)", "a count's name"},
      {"an empty filter", "--filter=x=", "empty"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    ProgramRun r = run({b.arg, "--format", "csv"});
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  ProgramRun twice = run({"--filter", "x=(cn=a)", "--filter", "X=(cn=b)"});
  EXPECT_EQ(twice.exit, 2) << twice.err;

  ProgramRun good = run({"--filter", "people=(objectClass=inetOrgPerson)", "--format", "csv",
                         DottedDn(kSuffix)});
  ASSERT_EQ(good.exit, 0) << good.err;
  std::string header = good.out.substr(0, good.out.find('\n'));
  EXPECT_NE(header.find(",count:units,count:people"), std::string::npos) << header;
  std::string top = good.out.substr(header.size() + 1);
  top = top.substr(0, top.find('\n'));
  EXPECT_EQ(top.substr(top.size() - 4), ",4,5") << top;
}

// On an LDIF tree, which keeps no attributes to match: the column has no number, the run says
// why and exits 3, and a saved snapshot keeps it so.
TEST(CountFilterOption, AnLdifTreeCountsNoFilterAndSaysSo) {
  TempDir dir;
  dir.Write("t.ldif", Entry("o=T", "objectClass: organization\no: T\n") +
                          Person("ann", "o=T"));
  std::string config =
      dir.Write("client.ini", "[tree T]\nsource = t.ldif\n[connection]\ntree = T\nprimary = yes\n");
  ProgramRun r = RunProgram({QM_COUNT_PROGRAM, "--filter", "people=(objectClass=inetOrgPerson)",
                             "--format", "csv", "--save", "o=T"},
                            {{"QUILLMERE_CLIENT_CONFIG", config},
                             {"QUILLMERE_HISTORY", dir.Path() + "/history.sqlite"}},
                            std::chrono::seconds(120));
  EXPECT_EQ(r.exit, 3) << r.err;
  EXPECT_NE(r.err.find("count people is incomplete: not counted"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("snapshot 1 saved"), std::string::npos) << r.err;
  std::string top = r.out.substr(r.out.find('\n') + 1);
  top = top.substr(0, top.find('\n'));
  EXPECT_EQ(top.back(), ',') << "no number, not 0: " << top;
}

}  // namespace
}  // namespace qm::test
