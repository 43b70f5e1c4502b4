// The history store against what it promises: a snapshot comes back as it was saved, the newest
// is the last saved whatever the clock said, retention keeps what its rules say, a snapshot is
// whole or absent even when its writer is killed halfway, two writers at once both get through,
// a file that is not a sound store of ours is refused and left byte for byte, and a folder that
// cannot be written says so. Then quillmere-count's --save, --history, --keep and --remove on an
// LDIF tree. Processes that could hang are watched from here and killed, never waited for blind.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "AsAUser.h"
#include "HistoryStore.h"
#include "ReportFormats.h"
#include "SubtreeReport.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

// Far above what any case needs: only a process that is stuck runs into it.
constexpr auto kHang = std::chrono::seconds(120);
constexpr int64_t kDay = 86400;

// A tally by hand: a top, `containers` containers below it in two levels with names as long as
// real ones, entries of three classes, and `unread` containers marked as not read.
SubtreeReport MakeReport(int containers, int unread = 0, bool cancelled = false) {
  SubtreeTally tally;
  uint32_t top = tally.AddNode(-1, "ou=Branch Offices.o=Example Corporation");
  tally.Count(top, "organizationalUnit", 3);
  uint32_t group = top;
  for (int i = 0; i < containers; ++i) {
    int32_t parent = i % 20 == 0 ? static_cast<int32_t>(top) : static_cast<int32_t>(group);
    uint32_t node = tally.AddNode(parent, "ou=Department " + std::to_string(100000 + i));
    if (i % 20 == 0) group = node;
    tally.Count(node, "inetOrgPerson", 1 + i % 7);
    if (i % 3 == 0) tally.Count(node, "groupOfNames", 2);
    if (i % 11 == 0) tally.Count(node, "device");
    if (i < unread) tally.Incomplete(node, i % 2 == 0 ? kErrSizeLimit : kErrTimeout);
  }
  return BuildReport(tally, cancelled);
}

// The same with entries kept: `perContainer` entries in each container, with UUID-like
// identities, RDNs that share their start as real ones do, and two classes.
SubtreeReport MakeEntriesReport(int containers, int perContainer) {
  SubtreeTally tally;
  tally.hasEntries = true;
  uint32_t top = tally.AddNode(-1, "ou=Branch Offices.o=Example Corporation");
  uint64_t serial = 0;
  for (int i = 0; i < containers; ++i) {
    uint32_t node = tally.AddNode(static_cast<int32_t>(top), "ou=Department " + std::to_string(i));
    for (int e = 0; e < perContainer; ++e, ++serial) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "%08llx-1234-5678-9abc-%012llx",
                    static_cast<unsigned long long>(serial * 2654435761u),
                    static_cast<unsigned long long>(serial));
      tally.CountEntry(node, e % 5 == 0 ? "groupOfNames" : "inetOrgPerson", IdentityFrom(uuid),
                       "cn=Employee " + std::to_string(serial));
    }
  }
  return BuildReport(tally, false);
}

// The same entries, in any order: a snapshot keeps them in the order of their identities.
void ExpectSameEntries(const SubtreeReport& want, const SubtreeReport& got) {
  EXPECT_EQ(got.hasEntries, want.hasEntries);
  EXPECT_EQ(got.entriesComplete, want.entriesComplete);
  ASSERT_EQ(got.entries.size(), want.entries.size());
  auto byId = [](const SubtreeReport& r) {
    std::vector<TallyEntry> sorted = r.entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const TallyEntry& a, const TallyEntry& b) { return a.id < b.id; });
    return sorted;
  };
  const std::vector<TallyEntry> wantSorted = byId(want), gotSorted = byId(got);
  for (size_t i = 0; i < want.entries.size(); ++i) {
    const TallyEntry &w = wantSorted[i], &g = gotSorted[i];
    ASSERT_EQ(g.id, w.id) << i;
    ASSERT_EQ(g.container, w.container) << i;
    ASSERT_EQ(g.cls, w.cls) << i;
    ASSERT_EQ(got.EntryName(g), want.EntryName(w)) << i;
  }
}

// What SQL says, for the checks that look under the store.
int64_t SqlInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

SnapshotInfo Info(int64_t time, const std::string& tree = "EXAMPLE",
                  const std::string& container = "ou=Branch Offices.o=Example Corporation") {
  return {time, tree, "ldaps://dir.example.com", container};
}

void ExpectSameReport(const SubtreeReport& want, const SubtreeReport& got) {
  EXPECT_EQ(got.classes, want.classes);
  EXPECT_EQ(got.cancelled, want.cancelled);
  EXPECT_EQ(got.Complete(), want.Complete());
  ASSERT_EQ(got.rows.size(), want.rows.size());
  for (size_t i = 0; i < want.rows.size(); ++i) {
    const ReportRow& w = want.rows[i];
    const ReportRow& g = got.rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + " " + w.container);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.container, w.container);
    EXPECT_EQ(g.depth, w.depth);
    EXPECT_EQ(g.parent, w.parent);
    EXPECT_EQ(g.children, w.children);
    EXPECT_EQ(g.objects, w.objects);
    EXPECT_EQ(g.subtreeObjects, w.subtreeObjects);
    EXPECT_EQ(g.subtreeContainers, w.subtreeContainers);
    EXPECT_EQ(g.subtreeByClass, w.subtreeByClass);
    EXPECT_EQ(g.ownStatus, w.ownStatus);
    EXPECT_EQ(g.incompleteBelow, w.incompleteBelow);
    EXPECT_EQ(g.status, w.status);
    EXPECT_EQ(g.subtreeByCount, w.subtreeByCount);
    EXPECT_EQ(g.countIncomplete, w.countIncomplete);
  }
  ASSERT_EQ(got.counts.size(), want.counts.size());
  for (size_t c = 0; c < want.counts.size(); ++c) {
    EXPECT_EQ(got.counts[c].name, want.counts[c].name);
    EXPECT_EQ(got.counts[c].filter, want.counts[c].filter);
    EXPECT_EQ(got.counts[c].failed, want.counts[c].failed);
    EXPECT_EQ(got.counts[c].status, want.counts[c].status);
  }
}

// A report with named counts: "people" matched in most containers (one of them above its entries:
// the tree changed), "refused" refused by the server.
SubtreeReport MakeCountedReport(int containers) {
  SubtreeTally tally;
  tally.AskCounts({{"people", "(objectClass=inetOrgPerson)"}, {"refused", "(cn:9.9:=x)"}});
  tally.CountIncomplete(1, kErrServer, "inappropriate matching");
  uint32_t top = tally.AddNode(-1, "o=Example");
  for (int i = 0; i < containers; ++i) {
    uint32_t node = tally.AddNode(static_cast<int32_t>(top), "ou=D" + std::to_string(i));
    tally.Count(node, "inetOrgPerson", 1 + i % 5);
    if (i % 4 != 0) tally.Match(node, 0, 1 + i % 5 + (i == 7 ? 3 : 0));
  }
  return BuildReport(tally, false);
}

std::vector<int64_t> Ids(HistoryStore& store, const std::string& tree,
                         const std::string& container = "") {
  std::vector<SnapshotSummary> list;
  HistoryResult r = store.List(tree, container, list);
  EXPECT_TRUE(r.Ok()) << r.message;
  std::vector<int64_t> ids;
  for (const SnapshotSummary& s : list) ids.push_back(s.id);
  return ids;
}

int64_t SaveOrFail(HistoryStore& store, const SubtreeReport& report, const SnapshotInfo& info) {
  int64_t id = 0;
  HistoryResult r = store.Save(report, info, id);
  EXPECT_TRUE(r.Ok()) << r.message;
  return id;
}

// Takes the store at `path` back to an older schema with `downSql` (the sqlite3 shell's
// statements, ending with the older user_version), then opens it as this version does: brought
// up to date.
void OpenDowngraded(TempDir& dir, const std::string& path, const std::string& downSql,
                    HistoryStore& store) {
  std::string sql = dir.Write("down.sql", downSql);
  ASSERT_EQ(std::system(("sqlite3 '" + path + "' < '" + sql + "'").c_str()), 0);
  HistoryResult opened = store.Open(path);
  ASSERT_TRUE(opened.Ok()) << opened.message;
  EXPECT_EQ(SqlInt(path, "PRAGMA user_version"), 5);
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A fresh store of its own for each case.
class FreshStore : public ::testing::Test {
 protected:
  void SetUp() override {
    HistoryResult r = store.Open(dir.Path() + "/history.sqlite");
    ASSERT_TRUE(r.Ok()) << r.message;
  }
  TempDir dir;
  HistoryStore store;
};

TEST_F(FreshStore, SnapshotsComeBackAsSaved) {
  struct Case {
    const char* name;
    SubtreeReport report;
  } cases[] = {
      {"complete", MakeReport(300)},
      {"containers not read, their causes on every total above", MakeReport(300, 5)},
      {"cancelled part", MakeReport(40, 40, true)},
      {"a top alone", MakeReport(0)},
      {"named counts, one refused, one cell above its entries", MakeCountedReport(50)},
  };
  int64_t time = 1760000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotInfo info = Info(++time);
    int64_t id = SaveOrFail(store, c.report, info);
    SnapshotSummary summary;
    SubtreeReport loaded;
    HistoryResult r = store.Load(id, summary, loaded);
    ASSERT_TRUE(r.Ok()) << r.message;
    ExpectSameReport(c.report, loaded);
    EXPECT_EQ(summary.id, id);
    EXPECT_EQ(summary.info.time, info.time);
    EXPECT_EQ(summary.info.tree, info.tree);
    EXPECT_EQ(summary.info.server, info.server);
    EXPECT_EQ(summary.info.container, info.container);
    EXPECT_EQ(summary.complete, c.report.Complete());
    EXPECT_EQ(summary.cancelled, c.report.cancelled);
    EXPECT_EQ(summary.status, c.report.rows[0].status);
    EXPECT_EQ(summary.objectsInSubtree, c.report.rows[0].subtreeObjects);
    EXPECT_EQ(summary.containersInSubtree, c.report.rows[0].subtreeContainers);
  }
  // The same file, opened again by someone else, holds the same.
  HistoryStore again;
  ASSERT_TRUE(again.Open(store.Path()).Ok());
  SnapshotSummary summary;
  SubtreeReport loaded;
  ASSERT_TRUE(again.Load(2, summary, loaded).Ok());
  ExpectSameReport(cases[1].report, loaded);

  HistoryResult missing = store.Load(99, summary, loaded);
  EXPECT_EQ(missing.status, HistoryStatus::kNoSuchSnapshot);
  EXPECT_NE(missing.message.find("99"), std::string::npos) << missing.message;
  int64_t id = 0;
  EXPECT_FALSE(store.Save(SubtreeReport(), Info(time), id).Ok()) << "an empty report";
}

// A store of the schema before named counts: opened, it is brought up to date, its snapshots
// come back without counts, and new ones keep theirs.
TEST(HistoryStore, AStoreFromBeforeNamedCountsIsMigratedAndKeepsItsSnapshots) {
  TempDir dir;
  std::string path = dir.Path() + "/history.sqlite";
  SubtreeReport plain = MakeReport(30);
  int64_t old = 0;
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path).Ok());
    old = SaveOrFail(store, plain, Info(1));
  }
  // Back to the first schema, as the release before this one wrote it.
  HistoryStore store;
  OpenDowngraded(dir, path,
                 "DROP TABLE snapshot_entries;\n"
                 "ALTER TABLE snapshot DROP COLUMN entries;\n"
                 "ALTER TABLE snapshot DROP COLUMN entries_complete;\n"
                 "DROP TABLE snapshot_count;\n"
                 "ALTER TABLE snapshot_row DROP COLUMN counts;\n"
                 "ALTER TABLE snapshot DROP COLUMN feed_state;\n"
                 "DROP TABLE snapshot_entry_key;\n"
                 "ALTER TABLE snapshot DROP COLUMN entries_by_id;\n"
                 "ALTER TABLE snapshot_row DROP COLUMN entry;\n"
                 "PRAGMA user_version = 1;\n",
                 store);
  if (HasFatalFailure()) return;
  SnapshotSummary summary;
  SubtreeReport loaded;
  ASSERT_TRUE(store.Load(old, summary, loaded).Ok());
  ExpectSameReport(plain, loaded);
  SubtreeReport counted = MakeCountedReport(20);
  int64_t id = SaveOrFail(store, counted, Info(2));
  ASSERT_TRUE(store.Load(id, summary, loaded).Ok());
  ExpectSameReport(counted, loaded);
}

// A store of the schema with named counts but before entries: brought up to date, its snapshots
// keep their counts and come back without entries.
TEST(HistoryStore, AStoreFromBeforeEntriesIsMigratedAndKeepsItsCounts) {
  TempDir dir;
  std::string path = dir.Path() + "/history.sqlite";
  SubtreeReport counted = MakeCountedReport(20);
  int64_t old = 0;
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path).Ok());
    old = SaveOrFail(store, counted, Info(1));
  }
  HistoryStore store;
  OpenDowngraded(dir, path,
                 "DROP TABLE snapshot_entries;\n"
                 "ALTER TABLE snapshot DROP COLUMN entries;\n"
                 "ALTER TABLE snapshot DROP COLUMN entries_complete;\n"
                 "ALTER TABLE snapshot DROP COLUMN feed_state;\n"
                 "DROP TABLE snapshot_entry_key;\n"
                 "ALTER TABLE snapshot DROP COLUMN entries_by_id;\n"
                 "ALTER TABLE snapshot_row DROP COLUMN entry;\n"
                 "PRAGMA user_version = 2;\n",
                 store);
  if (HasFatalFailure()) return;
  SnapshotSummary summary;
  SubtreeReport loaded;
  ASSERT_TRUE(store.Load(old, summary, loaded).Ok());
  ExpectSameReport(counted, loaded);
  EXPECT_FALSE(summary.hasEntries);
  SubtreeReport withEntries = MakeEntriesReport(3, 10);
  int64_t id = SaveOrFail(store, withEntries, Info(2));
  ASSERT_TRUE(store.Load(id, summary, loaded).Ok());
  ExpectSameEntries(withEntries, loaded);
}

// A store from before entries could be looked up by identity: its snapshots with entries, in the
// blobs of that version (65,536 to a blob, in the order counted), are read whole as before and
// say they cannot be looked up; one saved now can.
TEST(HistoryStore, AStoreFromBeforeLookUpsReadsItsEntriesWhole) {
  TempDir dir;
  std::string path = dir.Path() + "/history.sqlite";
  SubtreeReport withEntries = MakeEntriesReport(2, 40000);
  int64_t old = 0;
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path).Ok());
    old = SaveOrFail(store, withEntries, Info(1));
  }
  // The blobs as that version wrote them, from the report's entries in their own order.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM snapshot_entries", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO snapshot_entries VALUES (?1, ?2, ?3)", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    auto varint = [](std::string& out, uint64_t v) {
      for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
      out += static_cast<char>(v);
    };
    for (size_t from = 0, n = 0; from < withEntries.entries.size(); from += 65536, ++n) {
      size_t to = std::min(withEntries.entries.size(), from + 65536);
      std::string blob;
      varint(blob, to - from);
      for (size_t i = from; i < to; ++i) {
        const TallyEntry& e = withEntries.entries[i];
        std::string_view name = withEntries.EntryName(e);
        blob.append(reinterpret_cast<const char*>(e.id.bytes.data()), 16);
        varint(blob, e.container);
        varint(blob, e.cls);
        varint(blob, 0);
        varint(blob, name.size());
        blob.append(name);
      }
      sqlite3_bind_int64(insert, 1, old);
      sqlite3_bind_int64(insert, 2, static_cast<int64_t>(n));
      sqlite3_bind_blob(insert, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  HistoryStore store;
  OpenDowngraded(dir, path,
                 "DROP TABLE snapshot_entry_key;\n"
                 "ALTER TABLE snapshot DROP COLUMN entries_by_id;\n"
                 "ALTER TABLE snapshot_row DROP COLUMN entry;\n"
                 "PRAGMA user_version = 4;\n",
                 store);
  if (HasFatalFailure()) return;
  SnapshotSummary summary;
  SubtreeReport loaded;
  ASSERT_TRUE(store.Load(old, summary, loaded).Ok());
  EXPECT_TRUE(summary.hasEntries);
  EXPECT_FALSE(summary.entriesById);
  ExpectSameReport(withEntries, loaded);
  ExpectSameEntries(withEntries, loaded);
  withEntries.feedState = "sync 00";
  int64_t id = SaveOrFail(store, withEntries, Info(2));
  ASSERT_TRUE(store.Summary(id, summary).Ok());
  EXPECT_TRUE(summary.entriesById);
  std::vector<TallyEntry> found;
  ASSERT_TRUE(store.FindEntries(id, {withEntries.entries[0].id}, found).Ok());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].container, withEntries.entries[0].container);
}

TEST_F(FreshStore, NewestIsTheLastSavedWhateverTheClockSaid) {
  SubtreeReport report = MakeReport(5);
  // The clock was set back between the second and the third save.
  int64_t first = SaveOrFail(store, report, Info(2000000000));
  int64_t second = SaveOrFail(store, report, Info(2000000100));
  int64_t third = SaveOrFail(store, report, Info(1900000000));
  int64_t elsewhere =
      SaveOrFail(store, report, Info(2000000200, "EXAMPLE", "o=Example Corporation"));
  int64_t otherTree = SaveOrFail(store, report, Info(2000000300, "OTHER"));

  // Tree names as the client reports them ("_" fill) and letter case do not matter, nor does a
  // leading "." of a container.
  EXPECT_EQ(Ids(store, "example___"), (std::vector<int64_t>{elsewhere, third, second, first}));
  EXPECT_EQ(Ids(store, "EXAMPLE", ".OU=branch offices.o=example corporation"),
            (std::vector<int64_t>{third, second, first}));
  EXPECT_EQ(Ids(store, "OTHER"), (std::vector<int64_t>{otherTree}));
  EXPECT_TRUE(Ids(store, "NONE").empty());

  uint64_t removed = 0;
  ASSERT_TRUE(store.Keep("EXAMPLE", "", 1, 0, 2000000400, removed).Ok());
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(Ids(store, "EXAMPLE"), (std::vector<int64_t>{elsewhere, third}));
}

TEST_F(FreshStore, RemoveTakesOneSnapshotWholeAndIdsAreNeverGivenAgain) {
  SubtreeReport report = MakeReport(50);
  int64_t a = SaveOrFail(store, report, Info(1));
  int64_t b = SaveOrFail(store, report, Info(2));
  int64_t c = SaveOrFail(store, report, Info(3));
  ASSERT_TRUE(store.Remove(b).Ok());
  ASSERT_TRUE(store.Remove(c).Ok());
  EXPECT_EQ(store.Remove(c).status, HistoryStatus::kNoSuchSnapshot);
  EXPECT_EQ(Ids(store, "EXAMPLE"), (std::vector<int64_t>{a}));
  SnapshotSummary summary;
  SubtreeReport loaded;
  EXPECT_EQ(store.Load(b, summary, loaded).status, HistoryStatus::kNoSuchSnapshot);
  EXPECT_TRUE(loaded.rows.empty());
  ASSERT_TRUE(store.Load(a, summary, loaded).Ok());
  ExpectSameReport(report, loaded);
  // A removed newest id is not handed out again: "newest" stays "last saved".
  EXPECT_GT(SaveOrFail(store, report, Info(4)), c);
}

TEST_F(FreshStore, EntriesComeBackAsSavedAndGoWithTheirSnapshot) {
  SubtreeReport withEntries = MakeEntriesReport(30, 400);
  withEntries.entriesComplete = false;  // as a tally that hit its bound leaves it
  int64_t a = SaveOrFail(store, withEntries, Info(1));
  int64_t b = SaveOrFail(store, MakeReport(30), Info(2));
  int64_t c = SaveOrFail(store, MakeEntriesReport(3, 70000), Info(3));  // over one blob
  SnapshotSummary summary;
  SubtreeReport loaded;
  ASSERT_TRUE(store.Load(a, summary, loaded).Ok());
  EXPECT_TRUE(summary.hasEntries);
  EXPECT_EQ(summary.entries, 12000u);
  EXPECT_FALSE(summary.entriesComplete);
  ExpectSameReport(withEntries, loaded);
  ExpectSameEntries(withEntries, loaded);
  ASSERT_TRUE(store.Load(b, summary, loaded).Ok());
  EXPECT_FALSE(summary.hasEntries);
  EXPECT_FALSE(loaded.hasEntries);
  EXPECT_TRUE(loaded.entries.empty());
  ASSERT_TRUE(store.Load(c, summary, loaded).Ok());
  ExpectSameEntries(MakeEntriesReport(3, 70000), loaded);

  const std::string path = store.Path();
  auto blobsOf = [&](int64_t id) {
    return SqlInt(path, "SELECT count(*) FROM snapshot_entries WHERE snapshot = " +
                            std::to_string(id));
  };
  ASSERT_EQ(blobsOf(c), 4);
  ASSERT_TRUE(store.Remove(a).Ok());
  EXPECT_EQ(blobsOf(a), 0);
  uint64_t removed = 0;
  SubtreeReport keyed = MakeEntriesReport(2, 10);
  keyed.feedState = "sync 00";  // a re-count's base: its entries are kept by identity
  int64_t d = SaveOrFail(store, keyed, Info(4));
  ASSERT_TRUE(store.Keep("EXAMPLE", "", 1, 0, 10, removed).Ok());
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(blobsOf(c), 0);
  EXPECT_EQ(blobsOf(d), 1);
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM snapshot_entries"), 1);
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM snapshot_entry_key"), 1);
}

// The count of entries a snapshot says it kept sizes the load before its blobs are read: a count
// the blobs do not bear out, however large, is a damaged snapshot, not a crash or a short list.
TEST_F(FreshStore, EntriesTheBlobsDoNotBearOutAreDamage) {
  const SubtreeReport report = MakeEntriesReport(3, 30000);  // over one blob
  const std::string path = store.Path();
  for (const char* entries : {"89999", "90001", "9000000000000000000", "0"}) {
    SCOPED_TRACE(entries);
    int64_t id = SaveOrFail(store, report, Info(1));
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      std::string sql = std::string("UPDATE snapshot SET entries = ") + entries +
                        " WHERE id = " + std::to_string(id);
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    SnapshotSummary summary;
    SubtreeReport loaded;
    HistoryResult r = store.Load(id, summary, loaded);
    EXPECT_EQ(r.status, HistoryStatus::kDamaged) << r.message;
    EXPECT_NE(r.message.find("snapshot " + std::to_string(id) + " is inconsistent"),
              std::string::npos)
        << r.message;
  }
  // The same blobs under their own count load whole.
  int64_t id = SaveOrFail(store, report, Info(2));
  SnapshotSummary summary;
  SubtreeReport loaded;
  ASSERT_TRUE(store.Load(id, summary, loaded).Ok());
  ExpectSameEntries(report, loaded);
}

TEST_F(FreshStore, AReferenceNamesOneSnapshotOfItsSeries) {
  // 2026-03-01 00:00:00 UTC, and the clock set back before the last save of that day.
  const int64_t day = 1772323200;
  int64_t a = SaveOrFail(store, MakeReport(2), Info(day + 100));
  int64_t b = SaveOrFail(store, MakeReport(2), Info(day + 80000));
  int64_t c = SaveOrFail(store, MakeReport(2), Info(day + 50));
  int64_t next = SaveOrFail(store, MakeReport(2), Info(day + 86400));
  int64_t other = SaveOrFail(store, MakeReport(2), Info(day + 86401, "OTHER"));
  const std::string series = "ou=Branch Offices.o=Example Corporation";
  struct Case {
    const char* ref;
    int64_t want;  // 0: not found
    HistoryStatus status;
  } cases[] = {
      {"latest", next, HistoryStatus::kOk},
      {"2026-03-01", c, HistoryStatus::kOk},
      {"2026-03-02", next, HistoryStatus::kOk},
      {"2026-02-28", 0, HistoryStatus::kNoSuchSnapshot},
      {"2026-02-30", 0, HistoryStatus::kFailed},
      {"yesterday", 0, HistoryStatus::kFailed},
      {"", 0, HistoryStatus::kFailed},
      {"2", b, HistoryStatus::kOk},
      // An id of another series is found; the caller says why it does not fit.
      {"5", other, HistoryStatus::kOk},
      {"77", 0, HistoryStatus::kNoSuchSnapshot},
      {"99999999999999999999", 0, HistoryStatus::kNoSuchSnapshot},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ref);
    int64_t id = -1;
    HistoryResult r = store.Resolve("EXAMPLE", series, k.ref, id);
    EXPECT_EQ(r.status, k.status) << r.message;
    if (k.want != 0) {
      EXPECT_EQ(id, k.want);
    }
  }
  int64_t id = 0;
  HistoryResult none = store.Resolve("EXAMPLE", "o=Nowhere", "latest", id);
  EXPECT_EQ(none.status, HistoryStatus::kNoSuchSnapshot);
  EXPECT_NE(none.message.find("o=Nowhere"), std::string::npos) << none.message;
  (void)a;
}

// A store of schema version 1, as the first version of the program wrote it, comes up to date
// on opening and keeps what it held.
TEST(HistoryStore, AVersionOneStoreIsMigratedKeepingItsSnapshots) {
  TempDir dir;
  const std::string path = dir.Path() + "/history.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* v1 = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE snapshot (id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL,
  tree TEXT NOT NULL, tree_key TEXT NOT NULL, server TEXT NOT NULL, container TEXT NOT NULL,
  container_key TEXT NOT NULL, complete INTEGER NOT NULL, cancelled INTEGER NOT NULL,
  status TEXT NOT NULL, objects_in_subtree INTEGER NOT NULL,
  containers_in_subtree INTEGER NOT NULL);
CREATE INDEX snapshot_series ON snapshot (tree_key, container_key, id);
CREATE TABLE snapshot_class (snapshot INTEGER NOT NULL, idx INTEGER NOT NULL,
  name TEXT NOT NULL, PRIMARY KEY (snapshot, idx)) WITHOUT ROWID;
CREATE TABLE snapshot_row (snapshot INTEGER NOT NULL, idx INTEGER NOT NULL,
  parent INTEGER NOT NULL, name TEXT NOT NULL, objects INTEGER NOT NULL,
  subtree_objects INTEGER NOT NULL, subtree_containers INTEGER NOT NULL,
  own_status INTEGER NOT NULL, incomplete_below INTEGER NOT NULL, status TEXT, classes BLOB,
  PRIMARY KEY (snapshot, idx)) WITHOUT ROWID;
INSERT INTO snapshot VALUES (7, 1700000000, 'EXAMPLE', 'example', 'ldaps://x', 'o=Old',
  'o=old', 1, 0, '', 5, 1);
INSERT INTO snapshot_class VALUES (7, 0, 'device'), (7, 1, 'person');
INSERT INTO snapshot_row VALUES (7, 0, -1, 'o=Old', 1, 5, 1, 0, 0, NULL, x'00010104'),
  (7, 1, 0, 'ou=In', 4, 4, 0, 0, 0, NULL, x'0104');
PRAGMA application_id = 1366124659;
PRAGMA user_version = 1;
)sql";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  HistoryStore store;
  HistoryResult r = store.Open(path);
  ASSERT_TRUE(r.Ok()) << r.message;
  EXPECT_EQ(SqlInt(path, "PRAGMA user_version"), 5);
  SnapshotSummary summary;
  SubtreeReport old;
  ASSERT_TRUE(store.Load(7, summary, old).Ok());
  EXPECT_FALSE(summary.hasEntries);
  EXPECT_EQ(summary.objectsInSubtree, 5u);
  ASSERT_EQ(old.rows.size(), 2u);
  EXPECT_EQ(old.rows[1].container, "ou=In.o=Old");
  EXPECT_EQ(old.rows[0].subtreeByClass, (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(old.rows[1].subtreeByClass, (std::vector<uint64_t>{0, 4}));
  // And the new kind of snapshot goes beside it, with a later id.
  SubtreeReport now = MakeEntriesReport(3, 5);
  int64_t id = SaveOrFail(store, now, Info(1800000000));
  EXPECT_GT(id, 7);
  SubtreeReport loaded;
  ASSERT_TRUE(store.Load(id, summary, loaded).Ok());
  ExpectSameEntries(now, loaded);
}

TEST(HistoryStore, RetentionKeepsWhatItsRulesSay) {
  const int64_t now = 2000000000;
  struct Case {
    const char* name;
    std::string container;  // empty: every container of the tree
    uint32_t lastN, days;
    std::vector<const char*> kept;  // labels of the snapshots below
  } cases[] = {
      {"the newest two per container", "", 2, 0, {"a2", "a3", "b0", "b1"}},
      {"the last three days", "", 0, 3, {"a2", "a3", "b1"}},
      {"either rule keeps", "", 1, 6, {"a1", "a2", "a3", "b1"}},
      {"one container only", "ou=b.o=x", 1, 0, {"a0", "a1", "a2", "a3", "b1"}},
      {"more than there are", "", 10, 0, {"a0", "a1", "a2", "a3", "b0", "b1"}},
  };
  struct Saved {
    const char* label;
    std::string container;
    int64_t age;  // days
  } saved[] = {{"a0", "o=x", 10}, {"a1", "o=x", 5}, {"b0", "ou=b.o=x", 10},
               {"a2", "o=x", 2},  {"b1", "ou=b.o=x", 1}, {"a3", "o=x", 0}};
  SubtreeReport report = MakeReport(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HistoryStore store;
    ASSERT_TRUE(store.Open(dir.Path() + "/history.sqlite").Ok());
    std::map<int64_t, std::string> labels;
    for (const Saved& s : saved) {
      labels[SaveOrFail(store, report, Info(now - s.age * kDay + 60, "T", s.container))] = s.label;
    }
    SaveOrFail(store, report, Info(now - 30 * kDay, "U", "o=x"));  // another tree's
    uint64_t removed = 0;
    HistoryResult r = store.Keep("T", c.container, c.lastN, c.days, now, removed);
    ASSERT_TRUE(r.Ok()) << r.message;
    std::vector<std::string> kept;
    for (int64_t id : Ids(store, "T")) kept.push_back(labels[id]);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, std::vector<std::string>(c.kept.begin(), c.kept.end()));
    EXPECT_EQ(removed, std::size(saved) - c.kept.size());
    EXPECT_EQ(Ids(store, "U").size(), 1u) << "another tree's history is not touched";
  }
  TempDir dir;
  HistoryStore store;
  ASSERT_TRUE(store.Open(dir.Path() + "/history.sqlite").Ok());
  SaveOrFail(store, report, Info(now, "T"));
  uint64_t removed = 0;
  EXPECT_FALSE(store.Keep("T", "", 0, 0, now, removed).Ok()) << "no rule would remove all";
  EXPECT_EQ(Ids(store, "T").size(), 1u);
}

// A snapshot costs in proportion to its containers: at most 1 MB per 10,000.
TEST(HistoryStore, SizeGrowsWithContainersAlone) {
  TempDir dir;
  std::string path = dir.Path() + "/history.sqlite";
  off_t empty = 0;
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path).Ok());
    empty = FileSize(path);
  }
  SubtreeReport report = MakeReport(10000);
  ASSERT_EQ(report.rows.size(), 10001u);
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path).Ok());
    SaveOrFail(store, report, Info(1));
  }
  // Closed, so the journal is folded into the file.
  off_t grown = FileSize(path) - empty;
  EXPECT_GT(grown, 0);
  EXPECT_LE(grown, 1000 * 1000) << "bytes for 10,000 containers";
  RecordProperty("bytes_per_10000_containers", std::to_string(grown));
}

TEST(HistoryStore, ANewStoreIsPrivateAndAFolderOthersCanWriteIsRefused) {
  TempDir dir;
  std::string path = dir.Path() + "/data/quillmere/history.sqlite";
  {
    HistoryStore store;
    HistoryResult r = store.Open(path);
    ASSERT_TRUE(r.Ok()) << r.message;
    SaveOrFail(store, MakeReport(2), Info(1));
  }
  struct stat st {};
  ASSERT_EQ(stat((dir.Path() + "/data/quillmere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(chmod((dir.Path() + "/data/quillmere").c_str(), 0777), 0);
  HistoryStore store;
  HistoryResult r = store.Open(path);
  EXPECT_EQ(r.status, HistoryStatus::kUnusable);
  EXPECT_NE(r.message.find("others can write"), std::string::npos) << r.message;
  int64_t id = 0;
  EXPECT_FALSE(store.Save(MakeReport(2), Info(1), id).Ok());
}

// A file the store refuses is left exactly as it was: no header rewritten, no journal mode
// changed, nothing replaced.
TEST(HistoryStore, AFileThatIsNotASoundStoreOfOursIsRefusedAndLeftAsItWas) {
  // A real store of a few pages, to be bent into each case.
  TempDir base;
  std::string sound = base.Path() + "/sound.sqlite";
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(sound).Ok());
    SaveOrFail(store, MakeReport(2000), Info(1));
  }
  const std::string soundBytes = ReadFileText(sound);
  ASSERT_GT(soundBytes.size(), 8 * 4096u);
  auto withBytes = [&](size_t at, const std::string& bytes) {
    std::string out = soundBytes;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  struct Case {
    const char* name;
    std::string content;
    HistoryStatus want;
    const char* says;
  } cases[] = {
      {"a text file", std::string(5000, 'x') + "\n", HistoryStatus::kNotAStore, "not an SQLite"},
      {"a store with a page overwritten", withBytes(4 * 4096, std::string(4096, '\x5a')),
       HistoryStatus::kDamaged, "damaged"},
      // user_version lives at byte 60 of the header, big-endian.
      {"a store of a newer schema", withBytes(60, std::string("\0\0\0\x07", 4)),
       HistoryStatus::kNewer, "schema 7"},
      // application_id lives at byte 68.
      {"another program's database", withBytes(68, "ABCD"), HistoryStatus::kNotAStore,
       "something else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Write("history.sqlite", c.content);
    HistoryStore store;
    HistoryResult r = store.Open(path);
    EXPECT_EQ(r.status, c.want) << r.message;
    EXPECT_EQ(r.message.rfind(path + ": ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    int64_t id = 0;
    EXPECT_FALSE(store.Save(MakeReport(1), Info(1), id).Ok());
    EXPECT_TRUE(ReadFileText(path) == c.content) << "the file was changed";
  }
}

// The entries' blobs are not all read at open (they grow with the history kept): a damaged page
// among them is found by the read of that snapshot and by the check before the first write, and
// the file is left as it was.
TEST(HistoryStore, ADamagedEntriesPageIsFoundBeforeAnythingIsWritten) {
  TempDir dir;
  std::string path = dir.Path() + "/history.sqlite";
  int64_t plain = 0, kept = 0;
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path).Ok());
    plain = SaveOrFail(store, MakeReport(20), Info(1));
    kept = SaveOrFail(store, MakeEntriesReport(4, 5000), Info(2));
  }
  const int64_t page =
      SqlInt(path, "SELECT pageno FROM dbstat WHERE name = 'snapshot_entries' AND "
                   "pagetype = 'overflow' ORDER BY pageno LIMIT 1 OFFSET 10");
  ASSERT_GT(page, 1);
  std::string bytes = ReadFileText(path);
  bytes.replace(static_cast<size_t>(page - 1) * 4096, 4096, std::string(4096, '\x5a'));
  path = dir.Write("damaged.sqlite", bytes);
  HistoryStore store;
  HistoryResult opened = store.Open(path);
  ASSERT_TRUE(opened.Ok()) << opened.message;
  SnapshotSummary summary;
  SubtreeReport loaded;
  EXPECT_TRUE(store.Load(plain, summary, loaded).Ok());
  HistoryResult r = store.Load(kept, summary, loaded);
  EXPECT_EQ(r.status, HistoryStatus::kDamaged) << r.message;
  int64_t id = 0;
  r = store.Save(MakeReport(1), Info(3), id);
  EXPECT_EQ(r.status, HistoryStatus::kDamaged) << r.message;
  EXPECT_NE(r.message.find("damaged"), std::string::npos) << r.message;
  uint64_t removed = 0;
  EXPECT_EQ(store.Remove(plain).status, HistoryStatus::kDamaged);
  EXPECT_EQ(store.Keep("EXAMPLE", "", 1, 0, 10, removed).status, HistoryStatus::kDamaged);
  EXPECT_TRUE(ReadFileText(path) == bytes) << "the file was changed";
}

TEST(HistoryStore, AFolderThatCannotBeWrittenSaysSo) {
  TempDir dir;
  std::string folder = dir.Path() + "/ro";
  std::string existing = folder + "/old.sqlite";
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(existing).Ok());
    SaveOrFail(store, MakeReport(3), Info(1));
  }
  const std::string before = ReadFileText(existing);
  ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
  {
    AsAUser user;
    ASSERT_TRUE(user.Lowered()) << "cannot set root's overriding capabilities aside";
    const std::pair<std::string, const char*> cases[] = {
        {folder + "/new.sqlite", "cannot be created: Permission denied"},
        {existing, "cannot be written: its folder is read-only"},
    };
    for (const auto& [path, says] : cases) {
      SCOPED_TRACE(path);
      HistoryStore store;
      HistoryResult r = store.Open(path);
      EXPECT_EQ(r.status, HistoryStatus::kUnusable) << r.message;
      EXPECT_EQ(r.message.rfind(path + ": " + says, 0), 0u) << r.message;
    }
  }
  chmod(folder.c_str(), 0700);
  EXPECT_TRUE(ReadFileText(existing) == before);
}

// The writer is killed by a hook in the middle of a save large enough that SQLite has already
// spilled part of it into the journal: what is on disk then must not count. Once halfway through
// a report's rows, once halfway through the blobs of its entries.
TEST(HistoryStore, AWriterKilledHalfwayLeavesTheEarlierHistoryWhole) {
  struct Case {
    const char* name;
    SubtreeReport big;
    uint64_t killAt;  // rows, then entries, written when the hook kills
  };
  SubtreeReport rows = MakeReport(120000);
  SubtreeReport entries = MakeEntriesReport(20, 20000);
  Case cases[] = {{"rows", rows, rows.rows.size() / 2},
                  {"entries", entries, entries.rows.size() + entries.entries.size() / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Path() + "/history.sqlite";
    SubtreeReport small = MakeReport(200, 3);
    SubtreeReport smallEntries = MakeEntriesReport(4, 30);
    std::vector<int64_t> earlier;
    {
      HistoryStore store;
      ASSERT_TRUE(store.Open(path).Ok());
      for (int i = 0; i < 3; ++i) earlier.push_back(SaveOrFail(store, small, Info(i + 1)));
      earlier.push_back(SaveOrFail(store, smallEntries, Info(4)));
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      HistoryStore store;
      if (!store.Open(path).Ok()) _exit(2);
      int64_t id = 0;
      store.Save(c.big, Info(10), id, [&](uint64_t written) {
        if (written < c.killAt) return;
        // How much of the unfinished save already lies in the journal, for the parent to see.
        long long journal = FileSize(path + "-wal");
        if (write(pipeFds[1], &journal, sizeof journal) != sizeof journal) _exit(3);
        raise(SIGKILL);
      });
      _exit(4);  // the save ended without the hook
    }
    close(pipeFds[1]);
    long long journal = -1;
    ssize_t got = read(pipeFds[0], &journal, sizeof journal);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof journal));
    EXPECT_GT(journal, 1 << 20) << "the half save never reached the disk";

    HistoryStore store;
    HistoryResult r = store.Open(path);
    ASSERT_TRUE(r.Ok()) << r.message;
    EXPECT_EQ(Ids(store, "EXAMPLE"),
              (std::vector<int64_t>{earlier[3], earlier[2], earlier[1], earlier[0]}));
    for (int64_t id : earlier) {
      SnapshotSummary summary;
      SubtreeReport loaded;
      ASSERT_TRUE(store.Load(id, summary, loaded).Ok());
      const SubtreeReport& want = id == earlier[3] ? smallEntries : small;
      ExpectSameReport(want, loaded);
      ExpectSameEntries(want, loaded);
    }
    EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM snapshot_entries"), 1)
        << "blobs of the killed save were left";
    // And it takes the next save as before.
    int64_t next = SaveOrFail(store, smallEntries, Info(11));
    EXPECT_GT(next, earlier[3]);
  }
}

// Two processes open a store that does not exist yet and save into it at the same moment, one
// of them with entries.
TEST(HistoryStore, TwoWritersAtOnceBothGetThrough) {
  TempDir dir;
  std::string path = dir.Path() + "/history.sqlite";
  SubtreeReport plain = MakeReport(5000, 2);
  SubtreeReport withEntries = MakeEntriesReport(50, 2000);
  auto reportOf = [&](const std::string& tree) -> const SubtreeReport& {
    return tree == "TWO" ? withEntries : plain;
  };
  constexpr int kSaves = 4;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> writers;
  for (const char* tree : {"ONE", "TWO"}) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char c = 0;
      if (read(go[0], &c, 1) != 0) _exit(5);  // released when the parent closes its end
      for (int i = 0; i < kSaves; ++i) {
        HistoryStore store;
        int64_t id = 0;
        HistoryResult r = store.Open(path);
        if (r.Ok()) r = store.Save(reportOf(tree), Info(i, tree), id);
        if (!r.Ok()) {
          std::fprintf(stderr, "%s: %s\n", tree, r.message.c_str());
          _exit(1);
        }
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : writers) EXPECT_EQ(AwaitExit(pid, kHang), 0);

  HistoryStore store;
  ASSERT_TRUE(store.Open(path).Ok());
  for (const char* tree : {"ONE", "TWO"}) {
    std::vector<int64_t> ids = Ids(store, tree);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kSaves)) << tree;
    for (int64_t id : ids) {
      SnapshotSummary summary;
      SubtreeReport loaded;
      ASSERT_TRUE(store.Load(id, summary, loaded).Ok());
      EXPECT_EQ(summary.info.tree, tree);
      ExpectSameReport(reportOf(tree), loaded);
      ExpectSameEntries(reportOf(tree), loaded);
    }
  }
}

// quillmere-count on a workstation of one LDIF tree, with its history in a folder of the test's.
class CountHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = GenerateTree(TreeShape::kRandom, 30, 5, "o=Gen");
    dir_.Write("gen.ldif", tree_.ldif);
    config_ = dir_.Write("client.ini", ConfigText({{"GEN", "gen.ldif", "o=Gen", "cn=Admin.o=Gen", ""}},
                                                  {{"GEN_____", true}}));
    history_ = dir_.Path() + "/data/history.sqlite";
  }
  ProgramRun Count(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QM_COUNT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {{"QUILLMERE_CLIENT_CONFIG", config_}, {"QUILLMERE_HISTORY", history_}},
                      kHang);
  }
  // The CSV's rows, split at commas (the names here hold none).
  static std::vector<std::vector<std::string>> Rows(const std::string& csv) {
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

  TempDir dir_;
  GeneratedTree tree_;
  std::string config_, history_;
};

TEST_F(CountHistory, SaveThenHistoryThenKeep) {
  ProgramRun first = Count({"--save", "--format", "csv"});
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_NE(first.err.find("quillmere-count: snapshot 1 saved"), std::string::npos) << first.err;
  auto report = Rows(first.out);
  ASSERT_GE(report.size(), 3u);
  const std::string total = report[1][3];  // objects_in_subtree of o=Gen
  const std::string sub = report[2][0];    // the first container below it
  const std::string subTotal = report[2][3];

  ProgramRun second = Count({"--save", "--format", "csv", sub});
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_NE(second.err.find("snapshot 2 saved"), std::string::npos) << second.err;
  ProgramRun third = Count({"--save", "--tree", "gen"});
  ASSERT_EQ(third.exit, 0) << third.err;

  ProgramRun all = Count({"--history"});
  ASSERT_EQ(all.exit, 0) << all.err;
  auto rows = Rows(all.out);
  ASSERT_EQ(rows.size(), 4u) << all.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"id", "time", "tree", "container",
                                               "objects_in_subtree", "status", "entries"}));
  const std::vector<std::string> ids{"3", "2", "1"}, totals{total, subTotal, total},
      containers{"o=Gen", sub, "o=Gen"};
  std::time_t now = std::time(nullptr);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rows[i + 1].size(), 7u);
    EXPECT_EQ(rows[i + 1][0], ids[i]);
    struct tm when {};
    ASSERT_NE(strptime(rows[i + 1][1].c_str(), "%Y-%m-%dT%H:%M:%SZ", &when), nullptr);
    EXPECT_LE(std::abs(timegm(&when) - now), 600) << rows[i + 1][1];
    EXPECT_EQ(rows[i + 1][2], "GEN");
    EXPECT_EQ(rows[i + 1][3], containers[i]);
    EXPECT_EQ(rows[i + 1][4], totals[i]);
    EXPECT_EQ(rows[i + 1][5], "");
    EXPECT_EQ(rows[i + 1][6], "") << "no entries were kept";
  }
  ProgramRun one = Count({"--history", sub});
  ASSERT_EQ(one.exit, 0) << one.err;
  ASSERT_EQ(Rows(one.out).size(), 2u) << one.out;
  EXPECT_EQ(Rows(one.out)[1][0], "2");

  // Retention with a save: the newest of o=Gen stays, the other container is not touched.
  ProgramRun kept = Count({"--save", "--keep", "1"});
  ASSERT_EQ(kept.exit, 0) << kept.err;
  EXPECT_NE(kept.err.find("snapshot 4 saved"), std::string::npos) << kept.err;
  EXPECT_NE(kept.err.find("2 snapshots removed"), std::string::npos) << kept.err;
  auto left = Rows(Count({"--history"}).out);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[1][0], "4");
  EXPECT_EQ(left[2][0], "2");

  // Alone, by age: everything is younger than a day.
  ProgramRun byAge = Count({"--keep", "1d"});
  EXPECT_EQ(byAge.exit, 0) << byAge.err;
  EXPECT_NE(byAge.err.find("0 snapshots removed"), std::string::npos) << byAge.err;

  ProgramRun removed = Count({"--remove", "2"});
  EXPECT_EQ(removed.exit, 0) << removed.err;
  ProgramRun again = Count({"--remove", "2"});
  EXPECT_EQ(again.exit, 7);
  EXPECT_NE(again.err.find("no snapshot 2"), std::string::npos) << again.err;
  EXPECT_EQ(Rows(Count({"--history"}).out).size(), 2u);
}

TEST_F(CountHistory, AFailedSaveStillPrintsTheReportAndExitsOne) {
  history_ = dir_.Write("not-a-store", std::string(600, 'x'));
  ProgramRun r = Count({"--save", "--format", "csv"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out.rfind("container,depth,", 0), 0u) << r.out;
  EXPECT_NE(r.err.find(history_ + ": not a history"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("saved\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileText(history_), std::string(600, 'x'));
}

// A compare of counts made on an LDIF tree: the rows and their deltas, then the entries, which
// an LDIF without entryUUID names by their DN.
TEST_F(CountHistory, CompareShowsDeltasAndChangedEntries) {
  ProgramRun saved = Count({"--save", "--entries"});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  // One more entry in the first container below the top, and one container gone with its
  // entries: the LDIF is rewritten between the runs.
  std::string sub = Dotted(tree_.dns[1]);
  std::string ldif = tree_.ldif + "\ndn: cn=Newcomer," + tree_.dns[1] +
                     "\nobjectClass: person\ncn: Newcomer\nsn: N\n";
  dir_.Write("gen.ldif", ldif);
  ProgramRun rows = Count({"--compare", "latest", "--format", "csv"});
  ASSERT_EQ(rows.exit, 0) << rows.err;
  auto table = Rows(rows.out);
  ASSERT_GE(table.size(), 3u);
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < table[0].size(); ++i) column[table[0][i]] = i;
  for (const char* name : {"before:objects", "before:objects_in_subtree", "delta:objects",
                           "delta:objects_in_subtree", "delta:class:person", "status"}) {
    ASSERT_EQ(column.count(name), 1u) << name;
  }
  for (size_t r = 1; r < table.size(); ++r) {
    const auto& row = table[r];
    SCOPED_TRACE(row[0]);
    bool grew = Fold(row[0]) == Fold(sub) || r == 1;  // the container and the top above it
    EXPECT_EQ(row[column["delta:objects_in_subtree"]], grew ? "1" : "0");
    EXPECT_EQ(row[column["status"]], "");
  }
  ProgramRun changes = Count({"--compare", "latest", "--changes"});
  ASSERT_EQ(changes.exit, 0) << changes.err;
  EXPECT_EQ(changes.out, "change,entry,class,from,to,status\nadded,cn=Newcomer." + sub +
                             ",person,,cn=Newcomer." + sub + ",\n");

  // JSON and text carry the same.
  ProgramRun json = Count({"--compare", "1", "--format", "json"});
  ASSERT_EQ(json.exit, 0) << json.err;
  EXPECT_NE(json.out.find("\"before\": {\"snapshot\": 1,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"delta\": {\"objects\": 1, \"objects_in_subtree\": 1, "
                          "\"classes\": {\"person\": 1}}"),
            std::string::npos)
      << json.out;
  ProgramRun text = Count({"--compare", "1"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find(" +1  o=Gen\n"), std::string::npos) << text.out;
}

// An LDIF tree follows an entry by its entryUUID where the LDIF gives one; without, an entry is
// known by its name, and a move is a removal and an addition.
TEST_F(CountHistory, AnLdifTreeFollowsEntriesByEntryUuidElseByName) {
  auto ldif = [](const std::string& annIn, const std::string& bobIn) {
    return "dn: o=Gen\nobjectClass: organization\no: Gen\n\n"
           "dn: ou=A,o=Gen\nobjectClass: organizationalUnit\nou: A\n\n"
           "dn: ou=B,o=Gen\nobjectClass: organizationalUnit\nou: B\n\n"
           "dn: cn=Ann,ou=" + annIn + ",o=Gen\nobjectClass: person\ncn: Ann\nsn: A\n"
           "entryUUID: 6f1c4a52-9e0b-4c57-8a3e-2b7d9c1e0f44\n\n"
           "dn: cn=Bob,ou=" + bobIn + ",o=Gen\nobjectClass: person\ncn: Bob\nsn: B\n\n";
  };
  dir_.Write("gen.ldif", ldif("A", "A"));
  ASSERT_EQ(Count({"--save", "--entries"}).exit, 0);
  dir_.Write("gen.ldif", ldif("B", "B"));
  ProgramRun r = Count({"--compare", "latest", "--changes"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "change,entry,class,from,to,status\n"
            "moved,cn=Ann.ou=B.o=Gen,person,cn=Ann.ou=A.o=Gen,cn=Ann.ou=B.o=Gen,\n"
            "removed,cn=Bob.ou=A.o=Gen,person,cn=Bob.ou=A.o=Gen,,\n"
            "added,cn=Bob.ou=B.o=Gen,person,,cn=Bob.ou=B.o=Gen,\n");
}

// Each fault has its exit status and says what it is; the history keeps what it had.
TEST_F(CountHistory, CompareFaultsExitWithTheirOwnStatus) {
  ASSERT_EQ(Count({"--save"}).exit, 0);  // snapshot 1: o=Gen, without entries
  std::string sub = Dotted(tree_.dns[1]);
  ASSERT_EQ(Count({"--save", sub}).exit, 0);  // snapshot 2: another container
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    const char* says;
  } cases[] = {
      {"an id that was never given", {"--compare", "9"}, 7, "no snapshot 9"},
      {"a day without snapshots", {"--compare", "2001-02-03"}, 7, "counted on 2001-02-03"},
      {"a container without snapshots", {"--compare", "latest", "ou=None.o=Gen"}, 7,
       "no snapshot of GEN ou=None.o=Gen"},
      {"another container's snapshot", {"--compare", "2"}, 8, "snapshot 2 is of tree GEN"},
      {"two snapshots of different containers", {"--compare", "1", "--to", "2"}, 8,
       "snapshots compare only within one tree and container"},
      {"changes without entries", {"--compare", "1", "--changes"}, 8, "kept none"},
      {"not a reference", {"--compare", "last-week"}, 2, "latest, an id, or a date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun r = Count(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(Rows(Count({"--history"}).out).size(), 3u) << "the history changed";
}

// A snapshot that was not read whole says so on every row of a comparison, and the exit status
// is that of an incomplete report.
TEST_F(CountHistory, AnIncompleteSnapshotMarksEveryRowItTouches) {
  ASSERT_EQ(Count({"--save", "--format", "csv"}).exit, 0);
  SubtreeReport partial;
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(history_).Ok());
    SnapshotSummary summary;
    SubtreeReport full;
    ASSERT_TRUE(store.Load(1, summary, full).Ok());
    // The same tree, one container not read: as a count that met a size limit would keep it.
    SubtreeTally tally;
    for (const ReportRow& row : full.rows) {
      uint32_t node = tally.AddNode(row.parent, row.name);
      if (row.objects > 0) tally.Count(node, "person", static_cast<uint32_t>(row.objects));
    }
    tally.Incomplete(1, kErrSizeLimit);
    partial = BuildReport(tally, false);
    SnapshotInfo info = summary.info;
    int64_t id = 0;
    ASSERT_TRUE(store.Save(partial, info, id).Ok());
    ASSERT_EQ(id, 2);
  }
  ProgramRun r = Count({"--compare", "2", "--format", "csv"});
  EXPECT_EQ(r.exit, 3) << r.err;
  EXPECT_NE(r.err.find("the comparison is incomplete: snapshot 2 was not read whole"),
            std::string::npos)
      << r.err;
  auto table = Rows(r.out);
  ASSERT_EQ(table.size(), partial.rows.size() + 1);
  for (size_t i = 1; i < table.size(); ++i) {
    EXPECT_NE(table[i][5].find("before: "), std::string::npos) << table[i][0] << ": " << table[i][5];
  }
}

// A clock set back: the save goes through and is the newest, but the run says so.
TEST_F(CountHistory, ASaveWithTheClockBehindSaysSo) {
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(history_).Ok());
    int64_t id = 0;
    SubtreeTally tally;
    tally.AddNode(-1, "o=Gen");
    SnapshotInfo future{static_cast<int64_t>(std::time(nullptr)) + 30 * kDay, "GEN", "", "o=Gen"};
    ASSERT_TRUE(store.Save(BuildReport(tally, false), future, id).Ok());
  }
  ProgramRun r = Count({"--save"});
  EXPECT_EQ(r.exit, 11) << r.err;
  EXPECT_NE(r.err.find("snapshot 2 saved"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the clock is behind"), std::string::npos) << r.err;
  auto list = Rows(Count({"--history"}).out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1][0], "2") << "the last saved is the newest";
  ProgramRun compared = Count({"--compare", "latest"});
  EXPECT_EQ(compared.exit, 0) << compared.err;
}

// A store that cannot take the save: its folder read-only (to a user whom permissions bind), or
// its disk full (a file size limit). The report is still printed; what the store held stays.
TEST_F(CountHistory, AStoreThatCannotBeWrittenExitsNine) {
  ASSERT_EQ(Count({"--save", "--entries"}).exit, 0);
  const std::string folder = dir_.Path() + "/data";
  const std::string program = QM_COUNT_PROGRAM;
  auto run = [&](const std::string& prefix) {
    return RunProgram({"/bin/sh", "-c", prefix + " " + program + " --save --entries"},
                      {{"QUILLMERE_CLIENT_CONFIG", config_}, {"QUILLMERE_HISTORY", history_}},
                      kHang);
  };
  ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
  // Root passes permission checks unless the capabilities that override them are gone for good.
  ProgramRun readOnly =
      run("exec /usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search,-fowner "
          "--inh-caps=-all");
  chmod(folder.c_str(), 0700);
  EXPECT_EQ(readOnly.exit, 9) << readOnly.err;
  EXPECT_NE(readOnly.err.find("read-only"), std::string::npos) << readOnly.err;
  EXPECT_FALSE(readOnly.out.empty()) << "the report was not printed";

  // A disk that fills during the save: the shell's file size limit (in 1024-byte blocks), its
  // signal ignored so that the write fails instead of killing the program.
  GeneratedTree big = GenerateTree(TreeShape::kWide, 20000, 3, "o=Gen");
  dir_.Write("gen.ldif", big.ldif);
  long blocks = static_cast<long>(FileSize(history_) / 1024) + 64;
  ProgramRun full = run("ulimit -f " + std::to_string(blocks) + "; trap '' XFSZ; exec");
  EXPECT_EQ(full.exit, 9) << full.err;
  EXPECT_NE(full.err.find("the snapshot was not saved"), std::string::npos) << full.err;
  HistoryStore store;
  ASSERT_TRUE(store.Open(history_).Ok());
  EXPECT_EQ(Ids(store, "GEN"), (std::vector<int64_t>{1}));
  SnapshotSummary summary;
  SubtreeReport kept;
  EXPECT_TRUE(store.Load(1, summary, kept).Ok());
  EXPECT_EQ(summary.entries, tree_.dns.size() - 1);
}

// Another process holds the store longer than a save waits (60 s): the save gives up with a
// status of its own, and the holder's work is not disturbed.
TEST_F(CountHistory, AStoreHeldTooLongExitsTen) {
  ASSERT_EQ(Count({"--save"}).exit, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(history_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ProgramRun r = Count({"--save"});
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(r.exit, 10) << r.err;
  EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
  EXPECT_EQ(Rows(Count({"--history"}).out).size(), 2u);
}

TEST_F(CountHistory, WrongArgumentsExitTwoBeforeAnythingIsDone) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
      {"history with save", {"--history", "--save"}},
      {"history with keep", {"--history", "--keep", "3"}},
      {"remove with a container", {"--remove", "1", "o=Gen"}},
      {"remove with keep", {"--remove", "1", "--keep", "2"}},
      {"remove without an id", {"--remove"}},
      {"remove of a name", {"--remove", "one"}},
      {"remove of zero", {"--remove", "0"}},
      {"keep zero", {"--keep", "0"}},
      {"keep of a negative count", {"--keep", "-3"}},
      {"keep in weeks", {"--keep", "2w"}},
      {"keep of days without a number", {"--keep", "d"}},
      {"keep of too many days", {"--keep", "99999d"}},
      {"format with history", {"--history", "--format", "csv"}},
      {"deadline with keep alone", {"--keep", "2", "--deadline", "5"}},
      {"two containers", {"--save", "o=Gen", "o=Gen"}},
      {"to without compare", {"--to", "1"}},
      {"changes without compare", {"--changes"}},
      {"changes as json", {"--compare", "1", "--changes", "--format", "json"}},
      {"entries without save or compare", {"--entries"}},
      {"to with save", {"--compare", "1", "--to", "2", "--save"}},
      {"compare with history", {"--compare", "1", "--history"}},
      {"compare without a reference", {"--compare"}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    ProgramRun r = Count(args);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(FileSize(history_), -1) << "the history was opened";
  }
}

}  // namespace
}  // namespace qm::test
