// The pieces the rooms of the history store share.
#include "HistorySql.h"

#include "ClientConfig.h"
#include "DirNames.h"

namespace qm::history {

// SQLite sets `raw` to null when the text does not compile, so a failure leaves `stmt` empty. A
// statement it held before is finalized either way.
int Prepare(sqlite3* db, const char* sql, Statement& stmt) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  stmt.reset(raw);
  return rc;
}

void SetCacheKib(sqlite3* db, int kib) {
  std::string sql = "PRAGMA cache_size = -" + std::to_string(kib);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

std::string TreeKey(std::string_view tree) {
  return FoldCase(TrimTreeFill(tree));
}

std::string ContainerKey(std::string_view container) {
  // One leading dot goes before folding, so ".a.b" and "a.b" share a key. An empty name keeps an
  // empty key.
  if (!container.empty() && container[0] == '.') container.remove_prefix(1);
  return FoldCase(container);
}

std::string Text(sqlite3_stmt* stmt, int column) {
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  // The length is asked after the text, so that it counts the bytes of the UTF-8 form just made.
  // NULL comes back as an empty string.
  return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(stmt, column));
}

// A snapshot's summary, in the order ReadSummary reads its columns.
const char* const kSummaryColumns =
    "SELECT id, time, tree, server, container, complete, cancelled, status, objects_in_subtree, "
    "containers_in_subtree, entries, entries_complete, feed_state, entries_by_id FROM snapshot ";

SnapshotSummary ReadSummary(sqlite3_stmt* stmt) {
  SnapshotSummary s;
  s.id = sqlite3_column_int64(stmt, 0);
  s.info.time = sqlite3_column_int64(stmt, 1);
  s.info.tree = Text(stmt, 2);
  s.info.server = Text(stmt, 3);
  s.info.container = Text(stmt, 4);
  s.complete = sqlite3_column_int(stmt, 5) != 0;
  s.cancelled = sqlite3_column_int(stmt, 6) != 0;
  s.status = Text(stmt, 7);
  s.objectsInSubtree = static_cast<uint64_t>(sqlite3_column_int64(stmt, 8));
  s.containersInSubtree = static_cast<uint64_t>(sqlite3_column_int64(stmt, 9));
  // The type is asked before the value, because reading NULL as an integer gives 0 and would hide
  // the difference between no entries kept and none found.
  s.hasEntries = sqlite3_column_type(stmt, 10) != SQLITE_NULL;
  s.entries = s.hasEntries ? static_cast<uint64_t>(sqlite3_column_int64(stmt, 10)) : 0;
  s.entriesComplete = sqlite3_column_int(stmt, 11) != 0;
  s.feedState = Text(stmt, 12);
  s.entriesById = s.hasEntries && sqlite3_column_int(stmt, 13) != 0;
  return s;
}

// Binds ?1 and ?2 to the keys of a tree and of a container (empty: all of the tree's).
void BindSeries(sqlite3_stmt* stmt, std::string_view tree, std::string_view container) {
  // The keys die when this returns, before the statement is stepped, so SQLite is told to copy
  // them (SQLITE_TRANSIENT).
  std::string treeKey = TreeKey(tree), containerKey = ContainerKey(container);
  sqlite3_bind_text(stmt, 1, treeKey.data(), static_cast<int>(treeKey.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, containerKey.data(), static_cast<int>(containerKey.size()),
                    SQLITE_TRANSIENT);
}

HistoryStatus StatusOfCode(int code) {
  // The low byte of an extended code is its primary code: SQLITE_READONLY_DIRECTORY is 1544, and
  // 1544 & 0xff is 8, SQLITE_READONLY.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return HistoryStatus::kBusy;
    case SQLITE_NOTADB:
      return HistoryStatus::kNotAStore;
    case SQLITE_CORRUPT:
      return HistoryStatus::kDamaged;
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
      return HistoryStatus::kUnusable;
    default:
      return HistoryStatus::kFailed;
  }
}

}  // namespace qm::history

namespace qm {

// Compares the keys and not the spellings. Unlike in a query bound by BindSeries, an empty
// container here matches just another empty key.
bool SameSeries(const SnapshotInfo& info, std::string_view tree, std::string_view container) {
  return history::TreeKey(info.tree) == history::TreeKey(tree) &&
         history::ContainerKey(info.container) == history::ContainerKey(container);
}

}  // namespace qm
