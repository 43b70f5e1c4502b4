// The subtree report against a reference computed from the LDIF itself: every row of the CSV,
// the JSON and the text, on the memory backend and on slapd loaded with the same LDIF; its totals
// against the subtree count and the listings; how a part that could not be read marks every total
// that includes it; and quillmere-count's output and exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Dirsrv.h"
#include "FakeLdapServer.h"
#include "LdapFixture.h"
#include "SambaDc.h"
#include "ReportFormats.h"
#include "Slapd.h"
#include "SubtreeReport.h"
#include "TestSupport.h"
#include "U_NDS.h"
#include "WorkstationClient.h"

namespace qm::test {
namespace {

// One expected row, as the LDIF says.
struct Expected {
  uint32_t depth = 0;
  uint64_t objects = 0;
  uint64_t subtree = 0;
  uint64_t containers = 0;
  std::map<std::string, uint64_t> classes;  // at any depth below
};

// The DN of the entry above, for DNs whose values may hold "\," escapes.
std::string ParentOf(const std::string& dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',') {
      return dn.substr(i + 1);
    }
  }
  return "";
}

std::string DottedOf(const std::string& dn) {
  std::string out;
  for (std::string at = dn; !at.empty(); at = ParentOf(at)) {
    std::string parent = ParentOf(at);
    std::string rdn = parent.empty() ? at : at.substr(0, at.size() - parent.size() - 1);
    out += (out.empty() ? "" : ".") + rdn;
  }
  return out;
}

// Per container below and including `top` (by dotted name, folded), from the generated LDIF.
std::map<std::string, Expected> Reference(const GeneratedTree& tree, const std::string& top) {
  std::map<std::string, Expected> rows;
  std::map<std::string, bool> holds;  // folded DN: an entry lies below it
  for (const std::string& dn : tree.dns) holds[Fold(ParentOf(dn))] = true;
  auto within = [&](const std::string& dn) {
    std::string f = Fold(dn), t = Fold(top);
    return f == t || (f.size() > t.size() && f.compare(f.size() - t.size(), t.size(), t) == 0 &&
                      f[f.size() - t.size() - 1] == ',');
  };
  auto depthOf = [&](std::string dn) {
    uint32_t depth = 0;
    while (Fold(dn) != Fold(top)) dn = ParentOf(dn), ++depth;
    return depth;
  };
  for (size_t i = 0; i < tree.dns.size(); ++i) {
    const std::string& dn = tree.dns[i];
    if (!within(dn)) continue;
    if (tree.containers[i] || holds.count(Fold(dn))) {
      rows[Fold(DottedOf(dn))].depth = depthOf(dn);
    }
    if (Fold(dn) == Fold(top)) continue;
    rows[Fold(DottedOf(ParentOf(dn)))].objects++;
    for (std::string up = ParentOf(dn); within(up); up = ParentOf(up)) {
      Expected& e = rows[Fold(DottedOf(up))];
      e.subtree++;
      e.classes[tree.classes[i]]++;
      if (tree.containers[i] || holds.count(Fold(dn))) e.containers++;
      if (Fold(up) == Fold(top)) break;
    }
  }
  return rows;
}

// RFC 4180 records.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::string& field = records.back().back();
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\n') {
      records.emplace_back(1);
    } else {
      field += c;
    }
  }
  if (records.back().size() == 1 && records.back()[0].empty()) records.pop_back();
  return records;
}

// The generated tree, with a unit larger than a small size limit, an escaped name and a leaf
// class's entry holding another.
GeneratedTree TestTree() {
  GeneratedTree tree = GenerateTree(TreeShape::kRandom, 60, 7, "o=Rep");
  auto add = [&](const std::string& dn, const std::string& cls, bool container,
                 const std::string& body) {
    tree.ldif += "dn: " + dn + "\nobjectClass: " + cls + "\n" + body + "\n";
    tree.dns.push_back(dn);
    tree.classes.push_back(cls);
    tree.containers.push_back(container);
  };
  add("ou=Many,o=Rep", "organizationalUnit", true, "ou: Many\n");
  for (int i = 0; i < 25; ++i) {
    std::string cn = "m" + std::to_string(i);
    add("cn=" + cn + ",ou=Many,o=Rep", "device", false, "cn: " + cn + "\n");
  }
  add("ou=Smith\\2C Jones,o=Rep", "organizationalUnit", true, "ou: Smith, Jones\n");
  add("cn=pc1,ou=Smith\\2C Jones,o=Rep", "device", false, "cn: pc1\n");
  add("cn=rid,cn=pc1,ou=Smith\\2C Jones,o=Rep", "device", false, "cn: rid\n");
  return tree;
}

// Checks a report's CSV, JSON and text against the reference.
void CheckFormats(const SubtreeReport& report, const std::map<std::string, Expected>& reference) {
  // CSV: the header, then one row per container, each parent before its subtree, whole.
  std::vector<std::vector<std::string>> csv = ParseCsv(ReportCsv(report));
  ASSERT_FALSE(csv.empty());
  std::vector<std::string> header = csv[0];
  std::vector<std::string> fixed{"container", "depth", "objects", "objects_in_subtree",
                                 "containers_in_subtree", "status"};
  ASSERT_GE(header.size(), fixed.size());
  EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 6), fixed);
  std::map<std::string, uint64_t> allClasses = reference.begin()->second.classes;
  for (const auto& [name, row] : reference) {
    if (row.depth == 0) allClasses = row.classes;
  }
  ASSERT_EQ(header.size(), fixed.size() + allClasses.size());
  for (size_t c = 6; c < header.size(); ++c) {
    ASSERT_EQ(header[c].rfind("class:", 0), 0u) << header[c];
    EXPECT_TRUE(allClasses.count(header[c].substr(6))) << header[c];
  }
  ASSERT_EQ(csv.size() - 1, reference.size());
  std::vector<std::string> path;  // the containers above the row, for the depth-first order
  for (size_t r = 1; r < csv.size(); ++r) {
    const std::vector<std::string>& row = csv[r];
    ASSERT_EQ(row.size(), header.size()) << "row " << r;
    auto it = reference.find(Fold(row[0]));
    ASSERT_NE(it, reference.end()) << row[0];
    const Expected& e = it->second;
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(row[1], std::to_string(e.depth));
    EXPECT_EQ(row[2], std::to_string(e.objects));
    EXPECT_EQ(row[3], std::to_string(e.subtree));
    EXPECT_EQ(row[4], std::to_string(e.containers));
    EXPECT_EQ(row[5], "");
    uint64_t sum = 0;
    for (size_t c = 6; c < header.size(); ++c) {
      std::string cls = header[c].substr(6);
      uint64_t want = e.classes.count(cls) ? e.classes.at(cls) : 0;
      EXPECT_EQ(row[c], std::to_string(want)) << header[c];
      sum += std::stoull(row[c]);
    }
    EXPECT_EQ(sum, e.subtree);
    path.resize(e.depth);
    if (e.depth > 0) {
      ASSERT_FALSE(path.back().empty());
      EXPECT_EQ(Fold(row[0]).substr(Fold(row[0]).find('.') + 1), path.back());
    }
    path.push_back(Fold(row[0]));
  }

  // JSON: the same rows.
  QJsonParseError error{};
  std::string json = ReportJson(report);
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  EXPECT_TRUE(doc.object()["complete"].toBool());
  QJsonArray rows = doc.object()["containers"].toArray();
  ASSERT_EQ(static_cast<size_t>(rows.size()), reference.size());
  for (int i = 0; i < rows.size(); ++i) {
    QJsonObject o = rows[i].toObject();
    EXPECT_EQ(o["container"].toString().toStdString(), csv[i + 1][0]);
    const Expected& e = reference.at(Fold(csv[i + 1][0]));
    EXPECT_EQ(o["objects"].toInteger(), static_cast<qint64>(e.objects));
    EXPECT_EQ(o["objects_in_subtree"].toInteger(), static_cast<qint64>(e.subtree));
    EXPECT_EQ(o["containers_in_subtree"].toInteger(), static_cast<qint64>(e.containers));
    QJsonObject classes = o["classes"].toObject();
    for (const auto& [cls, count] : e.classes) {
      EXPECT_EQ(classes[QString::fromStdString(cls)].toInteger(), static_cast<qint64>(count));
    }
  }

  // Text: the subtree count, then the name indented by its depth, a line per row.
  std::istringstream text(ReportText(report));
  std::string line;
  size_t r = 1;
  for (; std::getline(text, line); ++r) {
    ASSERT_LT(r, csv.size());
    const Expected& e = reference.at(Fold(csv[r][0]));
    size_t start = line.find_first_not_of(' ');
    size_t gap = line.find("  ", start);
    ASSERT_NE(gap, std::string::npos) << line;
    EXPECT_EQ(line.substr(start, gap - start), std::to_string(e.subtree)) << line;
    size_t name = line.find_first_not_of(' ', gap);
    EXPECT_EQ(name - gap - 2, 2 * e.depth) << line;
    EXPECT_EQ(Fold(csv[r][0]).rfind(Fold(line.substr(name)), 0), 0u) << line;
  }
  EXPECT_EQ(r, csv.size());
}

// The totals the window's count and the listings give for the same subtree.
void CheckAgainstCounts(DirContext ctx, const SubtreeReport& report) {
  for (const ReportRow& row : report.rows) {
    int32_t count = -1;
    ASSERT_EQ(CountObjects(ctx, row.container, count), 0) << row.container;
    EXPECT_EQ(static_cast<uint64_t>(count), row.objects) << row.container;
  }
  int64_t below = 0;
  struct Sum {
    DirContext ctx;
    int64_t* total;
  } sum{ctx, &below};
  WalkSubtree(
      ctx, report.rows[0].container,
      [](const std::string& parent, const std::string& entry, void* data) {
        auto* s = static_cast<Sum*>(data);
        int32_t count = 0;
        if (CountObjects(s->ctx, ChildName(parent, entry), count) == 0) *s->total += count;
      },
      &sum);
  EXPECT_EQ(report.rows[0].subtreeObjects,
            report.rows[0].objects + static_cast<uint64_t>(below));
}

class ReportTest : public LdapClientTest {
 protected:
  // A workstation of one tree with the given section body, switched to.
  void Start(const std::string& treeSection) {
    ASSERT_TRUE(StartClient(treeSection));
    ASSERT_EQ(ChangeTree(ctx_, kTree), 0) << real_->DirLastErrorText();
  }
  // The server's tree matches the LDIF it was loaded with.
  void CheckServer(const std::string& section, const GeneratedTree& tree) {
    Start(section);
    SubtreeReport report = Report("o=Rep");
    ASSERT_FALSE(report.rows.empty());
    EXPECT_TRUE(report.Complete()) << report.rows[0].status;
    CheckFormats(report, Reference(tree, "o=Rep"));
    CheckAgainstCounts(ctx_, report);
  }
  SubtreeReport Report(const std::string& name, DirStatus want = kOk) {
    SubtreeTally tally;
    uint64_t lastProgress = 0;
    EXPECT_EQ(TallySubtree(ctx_, name, [&](uint64_t n) { lastProgress = n; }, tally), want);
    EXPECT_LE(lastProgress, tally.Objects());
    return BuildReport(tally, false);
  }
};

std::string LdapSection(const std::string& url, const std::string& bindDn,
                        const std::string& passwordFile) {
  return "source = " + url + "\nbind_dn = " + bindDn + "\npassword_file = " + passwordFile +
         "\nallow_cleartext_password = yes\ntimeout = 10\n";
}

TEST_F(ReportTest, MemoryBackendMatchesTheLdif) {
  GeneratedTree tree = TestTree();
  dir_.Write("rep.ldif", tree.ldif);
  Start("source = rep.ldif\n");
  for (const char* top : {"o=Rep", "ou=Smith\\2C Jones,o=Rep"}) {
    SCOPED_TRACE(top);
    SubtreeReport report = Report(DottedOf(top));
    ASSERT_FALSE(report.rows.empty());
    EXPECT_TRUE(report.Complete());
    CheckFormats(report, Reference(tree, top));
    CheckAgainstCounts(ctx_, report);
  }
}

TEST_F(ReportTest, SlapdMatchesTheLdif) {
  GeneratedTree tree = TestTree();
  Slapd slapd({"o=Rep", tree.ldif});
  CheckServer(LdapSection(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile()), tree);
}

TEST_F(ReportTest, DirectoryServerMatchesTheLdif) {
  GeneratedTree tree = TestTree();
  DirsrvOptions options;
  options.suffix = "o=Rep";
  options.ldif = tree.ldif;
  Dirsrv dirsrv(options);
  CheckServer(LdapSection(dirsrv.Url(), dirsrv.AdminDn(), dirsrv.PasswordFile()), tree);
}

// Active Directory's own tree: no LDIF to compare with, but the report's totals are what the
// counts and the listings give, its class columns add up, and nothing is left unread.
TEST_F(ReportTest, SambaDomainControllerAgreesWithItsCountsAndListings) {
  SambaDc& dc = SambaDc::Shared();
  Start("source = " + dc.SecureUrl() + "\nbind_dn = " + SambaDc::kAdminDn +
        "\npassword_file = " + dc.PasswordFile() + "\nca_file = " + dc.CaFile() +
        "\ntimeout = 30\n");
  SubtreeReport report = Report("DC=quillmere.DC=test");
  ASSERT_FALSE(report.rows.empty());
  EXPECT_TRUE(report.Complete()) << report.rows[0].status;
  EXPECT_GT(report.rows.size(), 50u);
  CheckAgainstCounts(ctx_, report);
  for (const ReportRow& row : report.rows) {
    uint64_t sum = 0;
    for (uint64_t n : row.subtreeByClass) sum += n;
    EXPECT_EQ(sum, row.subtreeObjects) << row.container;
  }
}

// A server limit that refuses the one search and cuts one listing: that container, and every
// total above it, says so; the others stay complete.
TEST_F(ReportTest, ServerLimitMarksEveryTotalThatIncludesTheCutContainer) {
  std::string ldif = "dn: o=Lim\nobjectClass: organization\no: Lim\n\n";
  auto unit = [&](const std::string& dn) {
    ldif += "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " +
            dn.substr(3, dn.find(',') - 3) + "\n\n";
  };
  unit("ou=A,o=Lim");
  unit("ou=Big,ou=A,o=Lim");
  unit("ou=B,o=Lim");
  for (int i = 0; i < 30; ++i) {
    ldif += "dn: cn=d" + std::to_string(i) + ",ou=Big,ou=A,o=Lim\nobjectClass: device\ncn: d" +
            std::to_string(i) + "\n\n";
  }
  for (int i = 0; i < 5; ++i) {
    ldif += "dn: cn=b" + std::to_string(i) + ",ou=B,o=Lim\nobjectClass: device\ncn: b" +
            std::to_string(i) + "\n\n";
  }
  SlapdOptions options{"o=Lim", ldif};
  options.sizeLimit = 20;
  options.reader = true;  // the limit holds for a login without the administrator's rights
  Slapd slapd(options);
  Start(LdapSection(slapd.Url(), slapd.ReaderDn(), slapd.PasswordFile()));
  SubtreeReport report = Report("o=Lim");
  ASSERT_EQ(report.rows.size(), 4u);
  std::map<std::string, const ReportRow*> rows;
  for (const ReportRow& row : report.rows) rows[row.container] = &row;
  ASSERT_EQ(rows.count("ou=Big.ou=A.o=Lim"), 1u);
  EXPECT_EQ(rows["ou=Big.ou=A.o=Lim"]->status, StatusText(kErrSizeLimit));
  EXPECT_NE(rows["ou=A.o=Lim"]->status.find("1 container below"), std::string::npos)
      << rows["ou=A.o=Lim"]->status;
  EXPECT_NE(rows["o=Lim"]->status.find(StatusText(kErrSizeLimit)), std::string::npos);
  EXPECT_EQ(rows["ou=B.o=Lim"]->status, "");
  EXPECT_EQ(rows["ou=B.o=Lim"]->subtreeObjects, 5u);
  EXPECT_FALSE(report.Complete());
  std::vector<std::vector<std::string>> csv = ParseCsv(ReportCsv(report));
  for (size_t r = 1; r < csv.size(); ++r) {
    EXPECT_EQ(csv[r][5], rows[csv[r][0]]->status) << csv[r][0];
  }
}

// Statuses from a tally made by hand: where a part is missing, and which totals include it.
TEST(ReportStatus, IncompletePartsMarkTheirAncestorsOnly) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, DirStatus>> failed;  // node, status
    bool cancelled;
    std::vector<bool> complete;  // per node: top, A, A1, A2, B
  };
  const Case cases[] = {
      {"nothing missing", {}, false, {true, true, true, true, true}},
      {"a leaf container", {{2, kErrSizeLimit}}, false, {false, false, false, true, true}},
      {"two below one unit", {{2, kErrSizeLimit}, {3, kErrTimeout}}, false,
       {false, false, false, false, true}},
      {"the top alone", {{0, kErrServerDown}}, false, {false, true, true, true, true}},
      {"a stop", {{4, kErrCancelled}}, true, {false, true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubtreeTally tally;
    tally.AddNode(-1, "o=T");
    tally.AddNode(0, "ou=A");
    tally.AddNode(1, "ou=A1");
    tally.AddNode(1, "ou=A2");
    tally.AddNode(0, "ou=B");
    for (uint32_t n = 0; n < 5; ++n) tally.Count(n, "device", n + 1);
    for (const auto& [node, status] : c.failed) tally.Incomplete(node, status);
    SubtreeReport report = BuildReport(tally, c.cancelled);
    std::map<std::string, const ReportRow*> rows;
    for (const ReportRow& row : report.rows) rows[row.container] = &row;
    const char* names[] = {"o=T", "ou=A.o=T", "ou=A1.ou=A.o=T", "ou=A2.ou=A.o=T", "ou=B.o=T"};
    for (int n = 0; n < 5; ++n) {
      ASSERT_EQ(rows.count(names[n]), 1u) << names[n];
      EXPECT_EQ(rows[names[n]]->Complete(), c.complete[n]) << names[n];
      EXPECT_EQ(rows[names[n]]->status.empty(), c.complete[n]) << names[n];
    }
    EXPECT_EQ(rows["o=T"]->subtreeObjects, 15u);
    EXPECT_EQ(rows["ou=A.o=T"]->subtreeObjects, 9u);
    if (c.cancelled) {
      EXPECT_NE(rows["o=T"]->status.find("cancelled"), std::string::npos);
    }
  }
}

// A report that takes its tally's entries (the re-count's way: they are tens of megabytes) must
// point them at the same rows and classes as one that copies them, though the report orders both
// otherwise than the tally: siblings and classes by name.
TEST(ReportEntries, TakenFromTheTallyTheyPointWhereCopiedOnesDo) {
  SubtreeTally tally;
  tally.hasEntries = true;
  tally.AddNode(-1, "o=T");
  tally.AddNode(0, "ou=Zeta");
  tally.AddNode(0, "ou=Alpha");
  tally.AddNode(2, "ou=Mid");
  const std::pair<uint32_t, const char*> kept[] = {
      {1, "person"}, {2, "device"}, {3, "person"}, {0, "account"}, {1, "device"}};
  for (size_t i = 0; i < std::size(kept); ++i) {
    std::string uuid = "00000000-0000-0000-0000-00000000000" + std::to_string(i);
    tally.CountEntry(kept[i].first, kept[i].second, IdentityFrom(uuid),
                     "cn=e" + std::to_string(i));
  }
  const SubtreeReport copied = BuildReport(tally, false);
  SubtreeTally taken = tally;
  const SubtreeReport moved = BuildReport(std::move(taken), false);
  EXPECT_TRUE(taken.entries.empty());
  EXPECT_TRUE(taken.entryNames.empty());
  ASSERT_EQ(moved.entries.size(), std::size(kept));
  ASSERT_EQ(copied.entries.size(), std::size(kept));
  EXPECT_EQ(moved.classes, copied.classes);
  for (size_t i = 0; i < std::size(kept); ++i) {
    SCOPED_TRACE(i);
    const TallyEntry &m = moved.entries[i], &c = copied.entries[i];
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(moved.EntryName(m), "cn=e" + std::to_string(i));
    EXPECT_EQ(copied.EntryName(c), "cn=e" + std::to_string(i));
    EXPECT_EQ(m.container, c.container);
    EXPECT_EQ(m.cls, c.cls);
    // Where the entry was counted, by name: both must say the same as the tally.
    const std::string node = tally.nodes[kept[i].first].name;
    EXPECT_EQ(moved.rows[m.container].name, node);
    EXPECT_EQ(moved.classes[m.cls], kept[i].second);
  }
}

// The text report is read on a terminal: a name a server gave is shown, but nothing in it steers
// the terminal. The data formats keep it as it is, escaped as each format escapes.
// Named counts in the report: summed up the tree like the class columns; a refused one shows no
// number anywhere (empty in CSV, null in JSON) and makes the report incomplete; a count above the
// entries it was counted among (the tree changed between the searches) is marked in its row and
// every row above, not elsewhere.
TEST(ReportCounts, SumUpwardsAndSayWhenTheyAreNotWhole) {
  SubtreeTally tally;
  tally.AskCounts({{"people", "(objectClass=person)"}, {"refused", "(cn:9.9:=x)"}});
  tally.CountIncomplete(1, kErrServer, "inappropriate\x1b[31m matching");
  uint32_t top = tally.AddNode(-1, "o=T");
  uint32_t a = tally.AddNode(static_cast<int32_t>(top), "ou=A");
  uint32_t b = tally.AddNode(static_cast<int32_t>(top), "ou=B");
  uint32_t a1 = tally.AddNode(static_cast<int32_t>(a), "ou=A1");
  tally.Count(a, "person", 3);
  tally.Match(a, 0, 2);
  tally.Count(a1, "person", 1);
  tally.Match(a1, 0, 2);  // more than it holds
  tally.Count(b, "person", 4);
  tally.Match(b, 0, 4);
  SubtreeReport report = BuildReport(tally, false);
  ASSERT_EQ(report.rows.size(), 4u);
  ASSERT_EQ(report.counts.size(), 2u);
  // Rows: o=T, ou=A, ou=A1, ou=B.
  EXPECT_EQ(report.rows[0].subtreeByCount[0], 8u);
  EXPECT_EQ(report.rows[1].subtreeByCount[0], 4u);
  EXPECT_FALSE(CountCellComplete(report, report.rows[0], 0));
  EXPECT_FALSE(CountCellComplete(report, report.rows[1], 0));
  EXPECT_FALSE(CountCellComplete(report, report.rows[2], 0));
  EXPECT_TRUE(CountCellComplete(report, report.rows[3], 0));
  EXPECT_NE(report.rows[2].status.find("count people incomplete: the tree changed"),
            std::string::npos)
      << report.rows[2].status;
  EXPECT_TRUE(report.counts[1].failed);
  EXPECT_EQ(report.counts[1].status.find('\x1b'), std::string::npos) << report.counts[1].status;
  for (const ReportRow& row : report.rows) EXPECT_EQ(CountCell(report, row, 1), "");
  EXPECT_FALSE(report.Complete());

  std::string csv = ReportCsv(report);
  std::string header = csv.substr(0, csv.find('\n'));
  EXPECT_NE(header.find(",count:people,count:refused"), std::string::npos) << header;
  std::string last = csv.substr(csv.rfind("ou=B"));
  EXPECT_EQ(last.substr(last.size() - 4), ",4,\n") << last;

  QJsonParseError error;
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(ReportJson(report)), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  QJsonObject topRow = doc.object()["containers"].toArray()[0].toObject();
  EXPECT_EQ(topRow["counts"].toObject()["people"].toInt(), 8);
  EXPECT_TRUE(topRow["counts"].toObject()["refused"].isNull());
  EXPECT_FALSE(topRow["counts_complete"].toObject()["people"].toBool());
  EXPECT_FALSE(doc.object()["counts"].toArray()[1].toObject()["complete"].toBool());
  EXPECT_FALSE(doc.object()["complete"].toBool());
}

TEST(ReportText, ShowsNamesWithoutControlCharacters) {
  SubtreeTally tally;
  tally.AddNode(-1, "o=T");
  tally.AddNode(0, "ou=\x1b]0;owned\x07" "A\x1b[2J");
  tally.Count(1, "device", 2);
  SubtreeReport report = BuildReport(tally, false);
  std::string text = ReportText(report);
  EXPECT_NE(text.find("ou=]0;ownedA[2J"), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
  EXPECT_NE(ReportJson(report).find("\\u001b]0;owned\\u0007A"), std::string::npos);
}

// --- quillmere-count

struct Outcome {
  int exit = -1;
  std::string out, err;
};

Outcome RunCount(const std::string& config, const std::vector<std::string>& args) {
  TempDir scratch;
  std::string command = "QUILLMERE_CLIENT_CONFIG=" + ShellQuote(config) + " " +
                        ShellQuote(QM_COUNT_PROGRAM);
  for (const std::string& a : args) command += " " + ShellQuote(a);
  command += " >" + scratch.Path() + "/out 2>" + scratch.Path() + "/err </dev/null";
  int status = std::system(command.c_str());
  Outcome o;
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadFileText(scratch.Path() + "/out");
  o.err = ReadFileText(scratch.Path() + "/err");
  return o;
}

std::string TreeConfig(const TempDir& dir, const std::string& section) {
  return dir.Write("count.ini", "[tree REP]\n" + section + "\n[connection]\ntree = REP\n"
                                "primary = yes\n");
}

TEST(CountProgram, PrintsTheReportAndSaysWhyNot) {
  GeneratedTree tree = TestTree();
  TempDir dir;
  dir.Write("rep.ldif", tree.ldif);
  std::string memory = TreeConfig(dir, "source = rep.ldif\ndefault_context = o=Rep\n");
  Slapd slapd({"o=Rep", tree.ldif});
  TempDir ldapDir;
  std::string ldap =
      TreeConfig(ldapDir, LdapSection(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile()));

  SlapdOptions limited{"o=Rep", tree.ldif};
  limited.sizeLimit = 10;
  limited.reader = true;
  Slapd small(limited);
  TempDir smallDir;
  std::string cut =
      TreeConfig(smallDir, LdapSection(small.Url(), small.ReaderDn(), small.PasswordFile()));
  TempDir askDir;
  std::string ask = TreeConfig(askDir, "source = " + slapd.Url() + "\nbind_dn = " +
                                           slapd.AdminDn() +
                                           "\nallow_cleartext_password = yes\ntimeout = 10\n");
  TempDir downDir;
  std::string down = TreeConfig(
      downDir, "source = ldap://127.0.0.1:" + std::to_string(FreeLoopbackPort()) +
                   "\nbind_dn = " + slapd.AdminDn() + "\npassword_file = " +
                   slapd.PasswordFile() + "\nallow_cleartext_password = yes\ntimeout = 3\n");

  Outcome reference = RunCount(memory, {"--format", "csv"});
  ASSERT_EQ(reference.exit, 0) << reference.err;
  EXPECT_EQ(reference.err, "");
  {
    SCOPED_TRACE("the default context's report equals one computed from the LDIF");
    std::vector<std::vector<std::string>> csv = ParseCsv(reference.out);
    std::map<std::string, Expected> want = Reference(tree, "o=Rep");
    ASSERT_EQ(csv.size(), want.size() + 1);
    for (size_t r = 1; r < csv.size(); ++r) {
      EXPECT_EQ(csv[r][3], std::to_string(want.at(Fold(csv[r][0])).subtree)) << csv[r][0];
    }
  }

  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    int exit;
    std::string out;        // the whole output, when given
    std::string outHas;     // a part of it
    std::string errHas;
  };
  const Case cases[] = {
      {"slapd gives the memory backend's CSV", ldap, {"--format=csv", "o=Rep"}, 0, reference.out,
       "", ""},
      {"json", memory, {"--format", "json"}, 0, "", "\"objects_in_subtree\"", ""},
      {"text", memory, {"ou=Smith\\2C Jones.o=Rep"}, 0,
       "2  ou=Smith\\2C Jones.o=Rep\n1    cn=pc1\n", "", ""},
      {"a size limit: printed, with its status", cut, {"--format", "csv", "o=Rep"}, 3, "",
       StatusText(kErrSizeLimit), "incomplete"},
      {"a wrong tree name", memory, {"--tree", "NOSUCH", "o=Rep"}, 4, "", "", "NOSUCH"},
      {"an unknown container", memory, {"ou=Nowhere.o=Rep"}, 5, "", "", "ou=Nowhere.o=Rep"},
      {"a server that is down", down, {"o=Rep"}, 6, "", "", StatusText(kErrServerDown)},
      {"an unknown format", memory, {"--format", "xml"}, 2, "", "", "usage"},
      {"a password to ask for, and no terminal", ask, {"o=Rep"}, 1, "", "", "no password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunCount(c.config, c.args);
    EXPECT_EQ(o.exit, c.exit) << o.err;
    if (!c.out.empty()) {
      EXPECT_EQ(o.out, c.out);
    }
    EXPECT_NE(o.out.find(c.outHas), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
    if (c.exit == 0) {
      EXPECT_EQ(o.err, "");  // no progress when standard error is no terminal
    }
    if (c.exit >= 4) {
      EXPECT_EQ(o.out, "");
    }
  }
}

// A password the configuration does not hold is asked on the terminal, and what is typed is not
// shown there.
TEST(CountProgram, AsksForAPasswordOnTheTerminalWithoutEcho) {
  Slapd slapd({"o=Rep", TestTree().ldif});
  TempDir dir;
  std::string config = TreeConfig(dir, "source = " + slapd.Url() + "\nbind_dn = " +
                                           slapd.AdminDn() +
                                           "\nallow_cleartext_password = yes\ntimeout = 10\n");
  std::string out = dir.Path() + "/terminal";
  // The password goes in once the prompt shows (echo is off by then); the program runs on a
  // terminal of its own that script(1) makes.
  std::string command =
      "( for i in $(seq 300); do grep -q 'Password for' " + out + " 2>/dev/null && break; "
      "sleep 0.1; done; printf '%s\\n' " + ShellQuote(Slapd::kPassword) + " ) | "
      "script -qec " +
      ShellQuote("QUILLMERE_CLIENT_CONFIG=" + ShellQuote(config) + " " +
                 ShellQuote(QM_COUNT_PROGRAM) + " --format csv o=Rep") +
      " /dev/null > " + out;
  int status = std::system(command.c_str());
  std::string terminal = ReadFileText(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal;
  EXPECT_NE(terminal.find("Password for " + slapd.AdminDn()), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("o=Rep,0,"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find(Slapd::kPassword), std::string::npos) << terminal;
}

// What a hostile or careless setting could make the run say: a server's refusal that would
// steer the terminal, a password file left empty (its bind would be anonymous, and its counts
// look like the login's), a reference the run cannot place. None of them ends in a complete
// report, and nothing a server sent reaches the terminal as a control character.
TEST(CountProgram, NeitherAServerNorAnEmptyPasswordFileMakesTheRunMislead) {
  TempDir dir;
  std::string password = dir.Write("login.pw", Slapd::kPassword);
  std::string empty = dir.Write("empty.pw", "\n");
  chmod(password.c_str(), 0600);
  chmod(empty.c_str(), 0600);
  FakeLdapOptions refusing;
  refusing.suffix = "o=Rep";
  refusing.fault.kind = FakeFault::kRefuseBind;
  refusing.fault.text = "no \x1b]0;owned\x07" "entry\x1b[2J\xc2\x9b" "1m\r\nquillmere-count: done";
  FakeLdapServer refuser(refusing);
  FakeLdapOptions plain;
  plain.suffix = "o=Rep";
  FakeLdapServer server(plain);
  FakeLdapOptions referring = plain;
  referring.references = {"ldap:///"};
  FakeLdapServer referrer(referring);
  auto section = [](const FakeLdapServer& fake, const std::string& file) {
    return "source = " + fake.Url() + "\nbind_dn = cn=admin,o=Rep\npassword_file = " + file +
           "\nallow_cleartext_password = yes\ntimeout = 10\n";
  };
  struct Case {
    const char* name;
    const FakeLdapServer& fake;
    std::string passwordFile;
    int exit;
    std::string errHas;
    bool loggedIn;  // whether a bind reached the server
  } cases[] = {
      {"a refusal full of control characters", refuser, password, 1,
       "no ]0;ownedentry[2J1m  quillmere-count: done", true},
      {"an empty password file", server, empty, 1, "the password file is empty", false},
      {"a reference that names no server and no entry", referrer, password, 3, "incomplete",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir configDir;
    Outcome o = RunCount(TreeConfig(configDir, section(c.fake, c.passwordFile)), {"o=Rep"});
    EXPECT_EQ(o.exit, c.exit) << o.err;
    EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find_first_of("\x1b\x07\x9b\r"), std::string::npos) << o.err;
    EXPECT_EQ(c.fake.Log().Count(FakeOp::kBind) > 0, c.loggedIn);
  }
}

}  // namespace
}  // namespace qm::test
