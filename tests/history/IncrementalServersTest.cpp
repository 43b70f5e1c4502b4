// quillmere-count --since against real servers: a re-count that reads only what changed must
// give exactly what a full count gives, after random adds, deletes, moves and renames (whole
// sub-containers moved with what they hold), round after round from each re-count's own state;
// and where the server cannot prove what was deleted (its log does not reach back, it refuses
// the state kept, it offers no feed, the base kept no entries) it counts in full and says why.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Dirsrv.h"
#include "SambaDc.h"
#include "Slapd.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

constexpr auto kHang = std::chrono::seconds(300);

std::string Dotted(std::string dn) {
  std::replace(dn.begin(), dn.end(), ',', '.');
  return dn;
}

// The value of a top-level string field of the report's JSON ("" when absent).
std::string JsonField(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\": \"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// The report without the lines that say how it was counted.
std::string Counted(const std::string& json) {
  std::istringstream lines(json);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"method\":") != std::string::npos || line.find("\"reason\":") != std::string::npos) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// The tree as the test changed it, to pick changes that the server accepts.
struct Model {
  std::string top;
  std::string leafBody = "objectClass: person\nsn: x\n";  // a leaf's attributes but its cn
  std::vector<std::string> containers;  // below the top
  std::vector<std::string> leaves;
  int next = 0;

  std::vector<std::string> Within(const std::string& dn) const {
    std::vector<std::string> all;
    for (const auto& c : containers) {
      if (c == dn || (c.size() > dn.size() && c.compare(c.size() - dn.size() - 1, std::string::npos,
                                                        "," + dn) == 0)) {
        all.push_back(c);
      }
    }
    return all;
  }
  bool Holds(const std::string& dn) const {
    auto below = [&](const std::string& x) {
      return x.size() > dn.size() && x.compare(x.size() - dn.size() - 1, std::string::npos,
                                               "," + dn) == 0;
    };
    return std::any_of(containers.begin(), containers.end(), below) ||
           std::any_of(leaves.begin(), leaves.end(), below);
  }
  bool Taken(const std::string& dn) const {
    return std::find(containers.begin(), containers.end(), dn) != containers.end() ||
           std::find(leaves.begin(), leaves.end(), dn) != leaves.end();
  }
  void Rename(const std::string& from, const std::string& to) {
    auto move = [&](std::string& x) {
      if (x == from) {
        x = to;
      } else if (x.size() > from.size() &&
                 x.compare(x.size() - from.size() - 1, std::string::npos, "," + from) == 0) {
        x = x.substr(0, x.size() - from.size()) + to;
      }
    };
    for (auto& c : containers) move(c);
    for (auto& l : leaves) move(l);
  }
};

std::string Rdn(const std::string& dn) { return dn.substr(0, dn.find(',')); }
std::string Parent(const std::string& dn) { return dn.substr(dn.find(',') + 1); }

std::string AddUnit(const std::string& dn) {
  return "dn: " + dn + "\nchangetype: add\nobjectClass: organizationalUnit\nou: " +
         Rdn(dn).substr(3) + "\n\n";
}
std::string AddLeaf(const Model& m, const std::string& dn) {
  return "dn: " + dn + "\nchangetype: add\n" + m.leafBody + "cn: " + Rdn(dn).substr(3) + "\n\n";
}
std::string ModRdn(const std::string& dn, const std::string& rdn, const std::string& superior) {
  std::string out = "dn: " + dn + "\nchangetype: modrdn\nnewrdn: " + rdn + "\ndeleteoldrdn: 1\n";
  if (!superior.empty()) out += "newsuperior: " + superior + "\n";
  return out + "\n";
}

// A starting tree: units two deep, people in each.
std::string Initial(Model& m) {
  std::string ldif = "dn: " + m.top + "\nobjectClass: organizationalUnit\nou: " +
                     Rdn(m.top).substr(3) + "\n\n";
  for (int u = 0; u < 5; ++u) {
    std::string unit = "ou=u" + std::to_string(u) + "," + m.top;
    m.containers.push_back(unit);
    for (int s = 0; s < 2; ++s) m.containers.push_back("ou=s" + std::to_string(s) + "," + unit);
  }
  for (const auto& c : m.containers) {
    for (int p = 0; p < 4; ++p) m.leaves.push_back("cn=p" + std::to_string(m.next++) + "," + c);
  }
  for (const auto& c : m.containers) {
    ldif += "dn: " + c + "\nobjectClass: organizationalUnit\nou: " + Rdn(c).substr(3) + "\n\n";
  }
  for (const auto& l : m.leaves) ldif += "dn: " + l + "\n" + m.leafBody + "cn: " + Rdn(l).substr(3) + "\n\n";
  return ldif;
}

// `n` random changes as one LDIF, applied to the model as the server will apply them.
std::string RandomChanges(Model& m, std::mt19937& rng, int n) {
  std::string ldif;
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  auto anyContainer = [&]() {
    std::vector<std::string> all = m.containers;
    all.push_back(m.top);
    return pick(all);
  };
  for (int i = 0; i < n; ++i) {
    int op = std::uniform_int_distribution<int>(0, 7)(rng);
    std::string name = std::to_string(m.next++);
    if (op == 0 || m.leaves.size() < 4) {  // add a leaf
      std::string dn = "cn=n" + name + "," + anyContainer();
      ldif += AddLeaf(m, dn);
      m.leaves.push_back(dn);
    } else if (op == 1) {  // delete a leaf
      std::string dn = pick(m.leaves);
      ldif += "dn: " + dn + "\nchangetype: delete\n\n";
      m.leaves.erase(std::find(m.leaves.begin(), m.leaves.end(), dn));
    } else if (op == 2) {  // move a leaf elsewhere
      std::string dn = pick(m.leaves), to = anyContainer();
      if (Parent(dn) == to) continue;
      // Moved under its name, or renamed on the way where the name is taken there.
      std::string rdn = m.Taken(Rdn(dn) + "," + to) ? "cn=m" + name : Rdn(dn);
      ldif += ModRdn(dn, rdn, to);
      m.Rename(dn, rdn + "," + to);
    } else if (op == 3) {  // rename a leaf
      std::string dn = pick(m.leaves);
      ldif += ModRdn(dn, "cn=r" + name, "");
      m.Rename(dn, "cn=r" + name + "," + Parent(dn));
    } else if (op == 4 && !m.containers.empty()) {  // move a unit with all it holds
      std::string dn = pick(m.containers), to = anyContainer();
      std::vector<std::string> inside = m.Within(dn);
      if (Parent(dn) == to || std::find(inside.begin(), inside.end(), to) != inside.end()) {
        continue;
      }
      std::string rdn = m.Taken(Rdn(dn) + "," + to) ? "ou=m" + name : Rdn(dn);
      ldif += ModRdn(dn, rdn, to);
      m.Rename(dn, rdn + "," + to);
    } else if (op == 5 && !m.containers.empty()) {  // rename a unit
      std::string dn = pick(m.containers);
      ldif += ModRdn(dn, "ou=r" + name, "");
      m.Rename(dn, "ou=r" + name + "," + Parent(dn));
    } else if (op == 6) {  // a new unit, and someone in it
      std::string unit = "ou=n" + name + "," + anyContainer();
      ldif += AddUnit(unit) + AddLeaf(m, "cn=in" + name + "," + unit);
      m.containers.push_back(unit);
      m.leaves.push_back("cn=in" + name + "," + unit);
    } else if (!m.containers.empty()) {  // delete a unit that holds nothing
      std::vector<std::string> empty;
      for (const auto& c : m.containers) {
        if (!m.Holds(c)) empty.push_back(c);
      }
      if (empty.empty()) continue;
      std::string dn = pick(empty);
      ldif += "dn: " + dn + "\nchangetype: delete\n\n";
      m.containers.erase(std::find(m.containers.begin(), m.containers.end(), dn));
    }
  }
  return ldif;
}

class Recounts {
 public:
  Recounts(const std::string& settings, const std::string& top) : top_(top) {
    config_ = dir_.Write("client.ini", "[tree NET]\n" + settings +
                                           "\ntimeout = 30\n[connection]\ntree = NET\n"
                                           "primary = yes\n");
    history_ = dir_.Path() + "/history.sqlite";
  }
  ProgramRun Count(std::vector<std::string> args) const {
    args.insert(args.begin(), QM_COUNT_PROGRAM);
    args.push_back(Dotted(top_));
    return RunProgram(args, {{"QUILLMERE_CLIENT_CONFIG", config_}, {"QUILLMERE_HISTORY", history_}},
                      kHang);
  }
  // A re-count from the latest snapshot, saved as the next base; it must match a full count made
  // now, container by container and entry by entry. Before it, the same re-count unsaved (which
  // reads from the snapshot only the entries the feed names) must match too. Returns the saved
  // re-count's JSON.
  std::string RecountMatchesFull(const std::string& method) const {
    ProgramRun looked = Count({"--since", "latest", "--format", "json"});
    EXPECT_EQ(looked.exit, 0) << looked.err << looked.out;
    EXPECT_EQ(JsonField(looked.out, "method"), method) << looked.err << looked.out;
    ProgramRun again = Count({"--since", "latest", "--save", "--format", "json"});
    EXPECT_EQ(again.exit, 0) << again.err << again.out;
    EXPECT_EQ(JsonField(again.out, "method"), method) << again.err << again.out;
    ProgramRun full = Count({"--format", "json"});
    EXPECT_EQ(full.exit, 0) << full.err;
    EXPECT_EQ(JsonField(full.out, "method"), "full");
    EXPECT_EQ(Counted(looked.out), Counted(full.out));
    EXPECT_EQ(Counted(again.out), Counted(full.out));
    // Entry by entry: the saved re-count against a count made now changes nothing.
    ProgramRun changes = Count({"--compare", "latest", "--changes"});
    EXPECT_EQ(changes.exit, 0) << changes.err;
    EXPECT_EQ(changes.out, "change,entry,class,from,to,status\n");
    return again.out;
  }
  std::string LatestFeedState() const {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(history_.c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT feed_state FROM snapshot ORDER BY id DESC LIMIT 1", -1,
                           &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Replaces the feed state kept with the latest snapshot, as a restored or tampered store would.
  void SetLatestFeedState(const std::string& state) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(history_.c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE snapshot SET feed_state = '" + state +
                      "' WHERE id = (SELECT MAX(id) FROM snapshot)";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

 private:
  std::string top_;
  TempDir dir_;
  std::string config_, history_;
};

std::string Settings(const Slapd& slapd) {
  return "source = " + slapd.Url() + "\nbind_dn = " + slapd.AdminDn() + "\npassword_file = " +
         slapd.PasswordFile() + "\nallow_cleartext_password = yes";
}

// Everything the model holds, deepest first, as deletions.
std::string Removal(const Model& m) {
  std::vector<std::string> all = m.leaves;
  std::vector<std::string> units = m.containers;
  std::sort(units.begin(), units.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), ',') > std::count(b.begin(), b.end(), ',');
  });
  all.insert(all.end(), units.begin(), units.end());
  all.push_back(m.top);
  std::string ldif;
  for (const auto& dn : all) ldif += "dn: " + dn + "\nchangetype: delete\n\n";
  return ldif;
}

// A cookie's feed state as the history keeps it.
std::string FeedState(const std::string& cookie) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "sync ";
  for (unsigned char c : cookie) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(IncrementalRecount, SlapdSyncMatchesFullCountRoundAfterRound) {
  Model m;
  m.top = "ou=Inc,o=Test";
  std::string ldif = "dn: o=Test\nobjectClass: organization\no: Test\n\n" + Initial(m);
  SlapdOptions options{"o=Test", ldif};
  options.syncprov = true;
  options.sessionLog = 10000;
  Slapd slapd(options);
  Recounts r(Settings(slapd), m.top);
  ProgramRun base = r.Count({"--save", "--entries", "--format", "json"});
  ASSERT_EQ(base.exit, 0) << base.err;
  EXPECT_EQ(JsonField(base.out, "method"), "full");
  EXPECT_EQ(JsonField(base.out, "reason"), "");

  // Nothing changed: the re-count reads nothing and still says everything.
  r.RecountMatchesFull("incremental");
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    slapd.Modify(RandomChanges(m, rng, 60));
    r.RecountMatchesFull("incremental");
    if (HasFailure()) return;
  }
}

TEST(IncrementalRecount, SlapdCountsInFullWhereDeletionsCannotBeProven) {
  Model m;
  m.top = "ou=Inc,o=Test";
  std::string ldif = "dn: o=Test\nobjectClass: organization\no: Test\n\n" + Initial(m);
  SlapdOptions options{"o=Test", ldif};
  options.syncprov = true;
  options.sessionLog = 4;
  Slapd slapd(options);
  Recounts r(Settings(slapd), m.top);
  ASSERT_EQ(r.Count({"--save", "--entries"}).exit, 0);

  // More deletions than the session log holds: the server answers with a present phase.
  std::string deletes;
  for (int i = 0; i < 10; ++i) deletes += "dn: " + m.leaves[i] + "\nchangetype: delete\n\n";
  m.leaves.erase(m.leaves.begin(), m.leaves.begin() + 10);
  slapd.Modify(deletes);
  ProgramRun shortLog = r.Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(shortLog.exit, 0) << shortLog.err;
  EXPECT_EQ(JsonField(shortLog.out, "method"), "full");
  EXPECT_NE(JsonField(shortLog.out, "reason").find("does not reach back"), std::string::npos)
      << shortLog.out;
  EXPECT_NE(shortLog.err.find("counted in full"), std::string::npos) << shortLog.err;
  r.RecountMatchesFull("full");  // the full count keeps a fresh state...
  r.RecountMatchesFull("incremental");  // ...from which the next one reads only changes

  // A cookie from the server's future: what a server restored from a backup is given.
  r.SetLatestFeedState(FeedState("rid=000,csn=20990101000000.000000Z#000000#000#000000"));
  ProgramRun refused = r.Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(refused.exit, 0) << refused.err;
  EXPECT_EQ(JsonField(refused.out, "method"), "full");
  EXPECT_NE(JsonField(refused.out, "reason").find("refused"), std::string::npos) << refused.out;

  // A state that is no feed state at all.
  r.SetLatestFeedState("usn 12");
  ProgramRun foreign = r.Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(JsonField(foreign.out, "method"), "full");
  EXPECT_NE(JsonField(foreign.out, "reason").find("no state"), std::string::npos) << foreign.out;

  // A base that kept no entries cannot be brought up to date.
  ASSERT_EQ(r.Count({"--save"}).exit, 0);
  ProgramRun noEntries = r.Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(JsonField(noEntries.out, "method"), "full");
  EXPECT_NE(JsonField(noEntries.out, "reason").find("no entries"), std::string::npos)
      << noEntries.out;
}

TEST(IncrementalRecount, SlapdWithoutSyncprovCountsInFull) {
  Model m;
  m.top = "ou=Inc,o=Test";
  std::string ldif = "dn: o=Test\nobjectClass: organization\no: Test\n\n" + Initial(m);
  Slapd slapd(SlapdOptions{"o=Test", ldif});
  Recounts r(Settings(slapd), m.top);
  ASSERT_EQ(r.Count({"--save", "--entries"}).exit, 0);
  ProgramRun none = r.Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(none.exit, 0) << none.err;
  EXPECT_EQ(JsonField(none.out, "method"), "full");
  EXPECT_NE(JsonField(none.out, "reason").find("no state"), std::string::npos) << none.out;
  // A state from elsewhere: the server refuses the critical control rather than send all.
  r.SetLatestFeedState(FeedState("rid=000,csn=20200101000000.000000Z#000000#000#000000"));
  ProgramRun refused = r.Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(refused.exit, 0) << refused.err;
  EXPECT_EQ(JsonField(refused.out, "method"), "full");
  EXPECT_NE(JsonField(refused.out, "reason").find("no change feed"), std::string::npos)
      << refused.out;
}

// 389 Directory Server with its Content Synchronization plugin and the retro changelog it reads:
// its refresh sends what changed but names no entry present and sends no refreshDeletes, so what
// left the subtree is proven from the change log (each record names its entry by nsUniqueId).
struct Dirsrv389 {
  Model m;
  std::unique_ptr<Dirsrv> dirsrv;
  std::unique_ptr<Recounts> r;

  explicit Dirsrv389(const std::string& suffix) {
    m.top = "ou=Inc," + suffix;
    // Units outside the counted one, for moves in and out.
    std::string ldif = "dn: " + suffix + "\nobjectClass: top\nobjectClass: organization\no: " +
                       suffix.substr(2) + "\n\n" + Initial(m) + "dn: ou=Out," + suffix +
                       "\nobjectClass: organizationalUnit\nou: Out\n\n";
    DirsrvOptions options{suffix, ldif};
    options.contentSync = true;
    options.reader = true;
    dirsrv = std::make_unique<Dirsrv>(options);
    r = std::make_unique<Recounts>("source = " + dirsrv->Url() + "\nbind_dn = " +
                                       dirsrv->AdminDn() + "\npassword_file = " +
                                       dirsrv->PasswordFile() + "\nallow_cleartext_password = yes",
                                   m.top);
  }
  // A number the root entry shows of the log (lastchangenumber).
  uint64_t RootNumber(const std::string& attr) const {
    std::string text = RunLdapTool("ldapsearch", dirsrv->Url(), dirsrv->AdminDn(),
                                   dirsrv->PasswordFile(), "-LLL -s base -b '' " + attr, "",
                                   "reading the root entry");
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    size_t at = text.find(attr + ": ");
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + attr.size() + 2));
  }
};

TEST(IncrementalRecount, DirsrvChangelogMatchesFullCountRoundAfterRound) {
  Dirsrv389 d("o=Inc389");
  Model& m = d.m;
  ProgramRun base = d.r->Count({"--save", "--entries", "--format", "json"});
  ASSERT_EQ(base.exit, 0) << base.err;
  EXPECT_EQ(JsonField(base.out, "method"), "full");
  EXPECT_EQ(d.r->LatestFeedState().rfind("changelog ", 0), 0u) << d.r->LatestFeedState();
  d.r->RecountMatchesFull("incremental");
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    d.dirsrv->Modify(RandomChanges(m, rng, 60));
    d.r->RecountMatchesFull("incremental");
    if (HasFailure()) return;
  }

  // A unit moved out with all it holds, one moved in with its own, and a person moved in: no
  // record names what the units hold.
  std::string leaving;
  for (const auto& c : m.containers) {
    if (Parent(c) == m.top && m.Holds(c)) leaving = c;
  }
  ASSERT_FALSE(leaving.empty());
  std::string out = "ou=Out,o=Inc389";
  std::string arriving = "ou=from," + out;
  std::string moves = ModRdn(leaving, "ou=left", out) + AddUnit(arriving) +
                      AddUnit("ou=deep," + arriving) + AddLeaf(m, "cn=a1," + arriving) +
                      AddLeaf(m, "cn=a2,ou=deep," + arriving) + AddLeaf(m, "cn=b1," + out);
  d.dirsrv->Modify(moves);
  d.dirsrv->Modify(ModRdn(arriving, "ou=from", m.top) + ModRdn("cn=b1," + out, "cn=b1", m.top));
  d.r->RecountMatchesFull("incremental");
}

TEST(IncrementalRecount, DirsrvCountsInFullWhereTheChangelogCannotProveDeletions) {
  Dirsrv389 d("o=Trim389");
  Model& m = d.m;
  ASSERT_EQ(d.r->Count({"--save", "--entries"}).exit, 0);
  const std::string kept = d.r->LatestFeedState();
  ASSERT_EQ(kept.rfind("changelog ", 0), 0u) << kept;

  // The log trimmed past a deletion since the kept number: it could not be seen.
  d.dirsrv->Modify("dn: " + m.leaves[0] + "\nchangetype: delete\n\n" +
                   AddLeaf(m, "cn=later," + m.top));
  // Every record up to the deletion's, as trimming takes the oldest first.
  std::string records = RunLdapTool(
      "ldapsearch", d.dirsrv->Url(), d.dirsrv->AdminDn(), d.dirsrv->PasswordFile(),
      "-LLL -o ldif-wrap=no -b cn=changelog '(changeNumber<=" +
          std::to_string(std::stoull(kept.substr(10)) + 1) + ")' 1.1",
      "", "listing the change log");
  std::string trim;
  std::istringstream lines(records);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("dn: ", 0) == 0) trim += line + "\nchangetype: delete\n\n";
  }
  ASSERT_FALSE(trim.empty()) << records;
  d.dirsrv->Modify(trim);
  ProgramRun trimmed = d.r->Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(trimmed.exit, 0) << trimmed.err;
  EXPECT_EQ(JsonField(trimmed.out, "method"), "full");
  // Said either way, as the server does or does not move its first number on such a deletion.
  const std::string reason = JsonField(trimmed.out, "reason");
  EXPECT_TRUE(reason.find("does not reach back") != std::string::npos ||
              reason.find("could not be read whole") != std::string::npos)
      << trimmed.out;
  EXPECT_NE(trimmed.err.find("counted in full"), std::string::npos) << trimmed.err;

  // A number from the server's future: its log was started again, or restored from a backup.
  d.r->SetLatestFeedState("changelog 99999999 " + kept.substr(kept.rfind(' ') + 1));
  ProgramRun ahead = d.r->Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(JsonField(ahead.out, "method"), "full");
  EXPECT_NE(JsonField(ahead.out, "reason").find("behind the last count"), std::string::npos)
      << ahead.out;

  // A state kept before counts kept the log's number: the cookie alone, whose refresh cannot
  // say what was deleted.
  d.r->SetLatestFeedState("sync " + kept.substr(kept.rfind(' ') + 1));
  ProgramRun cookieOnly = d.r->Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(JsonField(cookieOnly.out, "method"), "full");
  EXPECT_NE(JsonField(cookieOnly.out, "reason").find("every deletion"), std::string::npos)
      << cookieOnly.out;

  // A fresh full count starts again from where the log is now.
  d.r->RecountMatchesFull("full");
  d.r->RecountMatchesFull("incremental");

  // A login without root's rights, to whom the server may not show every record of its log: what
  // it is shown must still make a full count's result, or the count is made in full.
  Recounts reader("source = " + d.dirsrv->Url() + "\nbind_dn = " + d.dirsrv->ReaderDn() +
                      "\npassword_file = " + d.dirsrv->PasswordFile() +
                      "\nallow_cleartext_password = yes",
                  m.top);
  ASSERT_EQ(reader.Count({"--save", "--entries"}).exit, 0);
  d.dirsrv->Modify("dn: " + m.leaves[2] + "\nchangetype: delete\n\n");
  ProgramRun unread = reader.Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(unread.exit, 0) << unread.err;
  if (JsonField(unread.out, "method") == "full") {
    EXPECT_NE(JsonField(unread.out, "reason").find("could not be read whole"), std::string::npos)
        << unread.out;
  } else {
    EXPECT_EQ(Counted(unread.out), Counted(reader.Count({"--format", "json"}).out));
  }

  // A record without the entry's nsUniqueId, as a log kept without it writes them: its entry
  // could not be looked up.
  d.dirsrv->Modify("dn: " + m.leaves[1] + "\nchangetype: delete\n\n");
  d.dirsrv->Modify("dn: changenumber=" + std::to_string(d.RootNumber("lastchangenumber")) +
                   ",cn=changelog\nchangetype: modify\ndelete: targetUniqueId\n\n");
  ProgramRun unnamed = d.r->Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(JsonField(unnamed.out, "method"), "full");
  EXPECT_NE(JsonField(unnamed.out, "reason").find("targetUniqueId"), std::string::npos)
      << unnamed.out;
}

// The Samba DC: changes by uSNChanged above the state of the last count, deletions from the
// Deleted Objects container (show-deleted), matched by objectGUID; a state from another domain
// controller or from before a restore (another invocationId) is not used.
TEST(IncrementalRecount, SambaUsnMatchesFullCountAndRefusesAnotherController) {
  SambaDc& dc = SambaDc::Shared();
  Model m;
  // A subtree of this run's own, taken away at the end: the DC is shared with other tests.
  m.top = "ou=Inc" + std::to_string(getpid()) + "," + SambaDc::kDomainDn;
  m.leafBody = "objectClass: top\nobjectClass: contact\n";
  dc.Modify(Initial(m));
  struct Cleanup {
    SambaDc& dc;
    Model& m;
    ~Cleanup() {
      try {
        dc.Modify(Removal(m));
      } catch (...) {
      }
    }
  } cleanup{dc, m};
  Recounts r("source = " + dc.SecureUrl() + "\nbind_dn = " + SambaDc::kAdminDn +
                 "\npassword_file = " + dc.PasswordFile() + "\nca_file = " + dc.CaFile(),
             m.top);
  ProgramRun base = r.Count({"--save", "--entries", "--format", "json"});
  ASSERT_EQ(base.exit, 0) << base.err;
  r.RecountMatchesFull("incremental");
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    dc.Modify(RandomChanges(m, rng, 40));
    r.RecountMatchesFull("incremental");
    if (HasFailure()) return;
  }
  std::string kept = r.LatestFeedState();
  ASSERT_EQ(kept.rfind("usn ", 0), 0u) << kept;
  // A state from further back (an older snapshot's): what changed since is read again with what
  // is new, the numbers one by one or, too many of them, from the first on.
  for (uint64_t back : {50, 5000}) {
    SCOPED_TRACE("from " + std::to_string(back) + " numbers back");
    dc.Modify(RandomChanges(m, rng, 10));
    const std::string state = r.LatestFeedState();
    const size_t end = state.find(' ', 4);
    const uint64_t usn = std::stoull(state.substr(4, end - 4));
    r.SetLatestFeedState("usn " + std::to_string(usn > back ? usn - back : 0) + state.substr(end));
    r.RecountMatchesFull("incremental");
  }
  kept = r.LatestFeedState();
  // The same state, said by another domain controller.
  r.SetLatestFeedState(kept.substr(0, kept.rfind(' ')) + " dc9.elsewhere.test");
  ProgramRun other = r.Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(other.exit, 0) << other.err;
  EXPECT_EQ(JsonField(other.out, "method"), "full");
  EXPECT_NE(JsonField(other.out, "reason").find("another domain controller"), std::string::npos)
      << other.out;
  // The same controller with another invocationId: restored from a backup since.
  size_t inv = kept.find(' ', 4) + 1;
  std::string restored = kept;
  restored[inv] = restored[inv] == '0' ? '1' : '0';
  r.SetLatestFeedState(restored);
  ProgramRun back = r.Count({"--since", "latest", "--format", "json"});
  EXPECT_EQ(back.exit, 0) << back.err;
  EXPECT_EQ(JsonField(back.out, "method"), "full");
  EXPECT_NE(JsonField(back.out, "reason").find("invocationId"), std::string::npos) << back.out;
}

// Moves across the edge of the subtree on the Samba DC: what leaves it is gone from the count,
// what comes in from elsewhere in the domain is counted, a unit with all it holds either way
// (whose entries below did not change, and so are not among the changes).
TEST(IncrementalRecount, SambaUsnFollowsMovesAcrossTheSubtreeEdge) {
  SambaDc& dc = SambaDc::Shared();
  Model m, out;
  const std::string run = std::to_string(getpid());
  m.top = "ou=Edge" + run + "," + SambaDc::kDomainDn;
  out.top = "ou=Away" + run + "," + SambaDc::kDomainDn;
  m.leafBody = out.leafBody = "objectClass: top\nobjectClass: contact\n";
  out.next = 1000;  // names of its own, so that one moved in takes no name already there
  dc.Modify(Initial(m) + Initial(out));
  struct Cleanup {
    SambaDc& dc;
    Model& m;
    Model& out;
    ~Cleanup() {
      try {
        dc.Modify(Removal(m) + Removal(out));
      } catch (...) {
      }
    }
  } cleanup{dc, m, out};
  Recounts r("source = " + dc.SecureUrl() + "\nbind_dn = " + SambaDc::kAdminDn +
                 "\npassword_file = " + dc.PasswordFile() + "\nca_file = " + dc.CaFile(),
             m.top);
  ASSERT_EQ(r.Count({"--save", "--entries"}).exit, 0);
  // Each step moves one thing across the edge, and is counted again from the step before.
  enum What { kLeaf, kUnit, kEmptyUnit };
  struct Step {
    const char* name;
    Model* from;
    Model* to;
    What what;
  };
  const Step steps[] = {
      {"a leaf moves out", &m, &out, kLeaf},
      {"a leaf moves in", &out, &m, kLeaf},
      {"a unit and all it holds moves in", &out, &m, kUnit},
      {"a unit and all it holds moves out", &m, &out, kUnit},
      {"a unit that holds nothing moves out", &m, &out, kEmptyUnit},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ++n;
    std::string dn;
    if (step.what == kEmptyUnit) {  // one made for the step, counted before it leaves
      dn = "ou=bare" + run + "," + m.top;
      dc.Modify(AddUnit(dn));
      m.containers.push_back(dn);
      r.RecountMatchesFull("incremental");
    } else {
      // A unit that holds leaves and units: the first of its side's, u0 or one moved in.
      dn = step.what == kUnit ? step.from->containers.front() : step.from->leaves.front();
      if (step.what == kUnit) {
        ASSERT_TRUE(step.from->Holds(dn)) << dn;
      }
    }
    const std::string to = step.to->top;
    // Units of both sides have the same names: one moved is renamed on the way.
    const std::string rdn = step.what == kLeaf ? Rdn(dn) : "ou=moved" + std::to_string(n);
    const std::string moved = rdn + "," + to;
    ASSERT_FALSE(step.to->Taken(moved)) << moved;
    dc.Modify(ModRdn(dn, rdn, to));
    // The model: everything at or below `dn` goes over.
    auto carry = [&](std::vector<std::string>& fromList, std::vector<std::string>& toList) {
      for (auto it = fromList.begin(); it != fromList.end();) {
        if (*it == dn || (it->size() > dn.size() &&
                          it->compare(it->size() - dn.size() - 1, std::string::npos, "," + dn) == 0)) {
          toList.push_back(it->substr(0, it->size() - dn.size()) + moved);
          it = fromList.erase(it);
        } else {
          ++it;
        }
      }
    };
    carry(step.from->containers, step.to->containers);
    carry(step.from->leaves, step.to->leaves);
    r.RecountMatchesFull("incremental");
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace qm::test
