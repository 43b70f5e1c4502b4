// The history store's file: where it lives, how a new one is made whole before it gets its
// name, the checks a file passes before anything is written to it, and the schema's migrations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "ConfigWriter.h"
#include "HistorySql.h"
#include "UserFiles.h"

namespace qm {

using namespace history;

namespace {

// A save of a very large report by another process may take a while; waiting is what a second
// saver should do, and failing after this long means that process is stuck.
constexpr int kBusyMilliseconds = 60000;

// kMigrations[v] brings a store of schema version v to v + 1.
//
// A row keeps only what its own table cannot derive: its full dotted name, depth and children
// come back from the parent chain, which keeps a snapshot at about 60 bytes per container. Its
// subtree count per class is a blob of varint pairs (class index, count) for the classes it has,
// since most containers hold a few of the report's classes.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE snapshot (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time INTEGER NOT NULL,
  tree TEXT NOT NULL,
  tree_key TEXT NOT NULL,
  server TEXT NOT NULL,
  container TEXT NOT NULL,
  container_key TEXT NOT NULL,
  complete INTEGER NOT NULL,
  cancelled INTEGER NOT NULL,
  status TEXT NOT NULL,
  objects_in_subtree INTEGER NOT NULL,
  containers_in_subtree INTEGER NOT NULL
);
CREATE INDEX snapshot_series ON snapshot (tree_key, container_key, id);
CREATE TABLE snapshot_class (
  snapshot INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (snapshot, idx)
) WITHOUT ROWID;
CREATE TABLE snapshot_row (
  snapshot INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  objects INTEGER NOT NULL,
  subtree_objects INTEGER NOT NULL,
  subtree_containers INTEGER NOT NULL,
  own_status INTEGER NOT NULL,
  incomplete_below INTEGER NOT NULL,
  status TEXT,
  classes BLOB,
  PRIMARY KEY (snapshot, idx)
) WITHOUT ROWID;
)sql",
    // Version 2, named counts: each snapshot's columns (a failed one keeps why, and has no
    // numbers), and per row a blob of varint pairs (count index, 2 × count + 1 when short of the
    // truth) for the counts that are not a whole 0.
    R"sql(
CREATE TABLE snapshot_count (
  snapshot INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  name TEXT NOT NULL,
  filter TEXT NOT NULL,
  failed INTEGER NOT NULL,
  status TEXT NOT NULL,
  PRIMARY KEY (snapshot, idx)
) WITHOUT ROWID;
ALTER TABLE snapshot_row ADD COLUMN counts BLOB;
)sql",
    // Version 3: a snapshot may keep its entries (their identities, RDNs, classes and
    // containers), packed in blobs of up to 65,536 entries each: a row per entry would cost
    // several times the bytes and the time. `entries` is how many were kept, NULL when none were
    // asked for; `entries_complete` is 0 when some could not be kept.
    R"sql(
ALTER TABLE snapshot ADD COLUMN entries INTEGER;
ALTER TABLE snapshot ADD COLUMN entries_complete INTEGER NOT NULL DEFAULT 1;
CREATE TABLE snapshot_entries (
  snapshot INTEGER NOT NULL,
  chunk INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (snapshot, chunk)
);
)sql",
    // Version 4: where a later re-count may start reading only what changed (the backend's
    // words for its server's change feed; NULL: none).
    R"sql(
ALTER TABLE snapshot ADD COLUMN feed_state TEXT;
)sql",
    // Version 5: a re-count reads only the entries its feed names. The entries of a snapshot a
    // re-count may start from (one with a feed state) are sorted by identity into small blobs,
    // each blob's first identity kept in snapshot_entry_key (entries_by_id 1), and its rows keep
    // their own entries (the parent's entry of its name: 16 identity bytes and a varint class),
    // which tells a container's entry without reading the rest. Other snapshots, and those saved
    // before, keep their entries in the order counted and are read whole.
    R"sql(
ALTER TABLE snapshot ADD COLUMN entries_by_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE snapshot_row ADD COLUMN entry BLOB;
CREATE TABLE snapshot_entry_key (
  snapshot INTEGER NOT NULL,
  chunk INTEGER NOT NULL,
  first BLOB NOT NULL,
  PRIMARY KEY (snapshot, chunk)
) WITHOUT ROWID;
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

void HistoryStore::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

HistoryStore::HistoryStore() = default;
HistoryStore::~HistoryStore() = default;

HistoryResult HistoryStore::Error(HistoryStatus status, std::string_view what) const {
  if (db_ != nullptr && sqlite3_extended_errcode(db_.get()) == SQLITE_READONLY_DIRECTORY) {
    return {HistoryStatus::kUnusable,
            path_ + ": cannot be written: its folder is read-only, and the store keeps its "
                    "journal beside the file"};
  }
  std::string message = path_ + ": " + std::string(what);
  if (db_ != nullptr && status != HistoryStatus::kNewer && status != HistoryStatus::kNotAStore) {
    if (const char* said = sqlite3_errmsg(db_.get()); said != nullptr && *said != '\0') {
      message += std::string(": ") + said;
    }
    if (int sys = sqlite3_system_errno(db_.get()); sys != 0) {
      message += std::string(" (") + std::strerror(sys) + ")";
    }
  }
  return {status, message};
}

HistoryResult HistoryStore::Exec(const char* sql) {
  if (int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return Error(StatusOfCode(rc), "cannot be written");
  }
  return {};
}

HistoryResult HistoryStore::Open(const std::string& path) {
  db_.reset();
  checkedWhole_ = false;
  path_ = path;
  if (path.empty()) {
    return {HistoryStatus::kUnusable,
            "no place for the history: neither QUILLMERE_HISTORY, XDG_DATA_HOME nor HOME is set"};
  }
  std::string error;
  if (PrivateFolder(FolderOf(path), error) != kOk) return {HistoryStatus::kUnusable, error};
  if (struct stat st {}; lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (HistoryResult made = Create(); !made.Ok()) return made;
  }
  return OpenFile();
}

// A new store appears whole under its name or not at all, so that two processes making it at
// once never meet a half-made one: it is made under a fresh name beside it (mkstemp: new, and
// readable by its owner alone, a mode SQLite gives its journal files too), brought to the
// current schema in WAL mode, and linked into place. If another process linked its store first,
// that one is used.
HistoryResult HistoryStore::Create() {
  auto failed = [&](int error) {
    return HistoryResult{HistoryStatus::kUnusable,
                         path_ + ": cannot be created: " + std::strerror(error)};
  };
  std::string temp = path_ + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  close(fd);
  HistoryStore fresh;
  fresh.path_ = temp;
  HistoryResult made = fresh.OpenFile();
  fresh.db_.reset();  // closed cleanly: its journal files are gone
  if (!made.Ok()) {
    // The user knows the store by its own name, not by the one it was made under.
    if (made.message.rfind(temp, 0) == 0) made.message.replace(0, temp.size(), path_);
  } else if (link(temp.c_str(), path_.c_str()) != 0 && errno != EEXIST) {
    made = failed(errno);
  }
  unlink(temp.c_str());
  return made;
}

HistoryResult HistoryStore::OpenFile() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    HistoryResult failed = Error(HistoryStatus::kUnusable, "cannot be opened");
    db_.reset();
    return failed;
  }
  sqlite3_busy_timeout(db_.get(), kBusyMilliseconds);
  // A re-count that looks up a thousand entries would fill SQLite's default cache with blobs read
  // once.
  SetCacheKib(db_.get(), kReadingCacheKib);
  HistoryResult checked = CheckAndMigrate();
  if (!checked.Ok()) db_.reset();
  return checked;
}

HistoryResult HistoryStore::CheckAndMigrate() {
  sqlite3* db = db_.get();
  auto readInt = [&](const char* sql, int64_t& value, int& rc) {
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    Statement stmt(raw);
    if (rc == SQLITE_OK) rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
      value = sqlite3_column_int64(raw, 0);
      rc = SQLITE_OK;
    }
  };
  // Only reads until the file is known to be ours, whole and not newer: a file we refuse stays
  // byte for byte as it was.
  int64_t application = 0, version = 0, objects = 0;
  int rc = SQLITE_OK;
  {
    // Read together, so that a commit by another process meanwhile cannot make them disagree.
    ReadTransaction read(db);
    rc = read.Began();
    if (rc == SQLITE_OK) readInt("PRAGMA application_id", application, rc);
    if (rc == SQLITE_OK) readInt("PRAGMA user_version", version, rc);
    if (rc == SQLITE_OK) readInt("SELECT count(*) FROM sqlite_schema", objects, rc);
    // Said before the transaction ends, which would clear SQLite's message.
    if (StatusOfCode(rc) == HistoryStatus::kNotAStore) {
      return Error(HistoryStatus::kNotAStore, "not a history: not an SQLite database");
    }
    if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be read");
  }
  if (application != kApplicationId && (application != 0 || version != 0 || objects != 0)) {
    return Error(HistoryStatus::kNotAStore,
                 "not a history: an SQLite database of something else; it is left as it is");
  }
  if (version > kSchemaVersion) {
    return Error(HistoryStatus::kNewer,
                 "written by a newer version of the program (history schema " +
                     std::to_string(version) + "; this one reads up to " +
                     std::to_string(kSchemaVersion) + "); it is left as it is");
  }
  if (HistoryResult r = Check(false); !r.Ok()) return r;
  // Readers and one writer side by side, and a writer killed halfway leaves only frames that no
  // commit covers. A store is made in WAL mode and stays so; switching takes a lock that SQLite
  // does not wait for, so it is done only where needed.
  {
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &raw, nullptr);
    Statement stmt(raw);
    if (rc == SQLITE_OK) rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW) return Error(StatusOfCode(rc), "cannot be read");
    if (Text(raw, 0) != "wal") {
      stmt.reset();
      if (HistoryResult r = CheckWhole(); !r.Ok()) return r;
      if (HistoryResult r = Exec("PRAGMA journal_mode = WAL"); !r.Ok()) return r;
    }
  }
  if (version == kSchemaVersion) return {};
  if (HistoryResult r = CheckWhole(); !r.Ok()) return r;

  Transaction txn(db);
  if (txn.Began() != SQLITE_OK) return Error(StatusOfCode(txn.Began()), "cannot be written");
  // Another process may have brought it up to date while this one waited for the lock.
  readInt("PRAGMA user_version", version, rc);
  if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be read");
  for (int64_t v = version; v < kSchemaVersion; ++v) {
    if (HistoryResult r = Exec(kMigrations[v]); !r.Ok()) return r;
  }
  std::string stamp = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                      "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (HistoryResult r = Exec(stamp.c_str()); !r.Ok()) return r;
  if (int c = txn.Commit(); c != SQLITE_OK) return Error(StatusOfCode(c), "cannot be written");
  return {};
}

// SQLite's quick check, of the whole file or of every table but the entries' blobs: those grow
// with the history kept (a million entries are thousands of pages), and every read of them
// checks them anyway, SQLite its b-tree and the store each blob.
HistoryResult HistoryStore::Check(bool whole) {
  sqlite3* db = db_.get();
  std::vector<std::string> checks;
  if (whole) {
    checks.emplace_back("PRAGMA quick_check");
  } else {
    Statement tables;
    int rc = Prepare(db,
                     "SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                     "name <> 'snapshot_entries' ORDER BY name",
                     tables);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(tables.get())) == SQLITE_ROW) {
        std::string quoted;
        for (char c : Text(tables.get(), 0)) quoted.append(c == '"' ? 2 : 1, c);
        checks.push_back("PRAGMA quick_check(\"" + quoted + "\")");
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
      return Error(StatusOfCode(rc) == HistoryStatus::kFailed ? HistoryStatus::kDamaged
                                                                : StatusOfCode(rc),
                   "damaged; it is left as it is");
    }
  }
  for (const std::string& sql : checks) {
    Statement stmt;
    int rc = Prepare(db, sql.c_str(), stmt);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
      std::string verdict = Text(stmt.get(), 0);
      if (verdict != "ok") {
        return {HistoryStatus::kDamaged,
                path_ + ": damaged (" + verdict + "); it is left as it is"};
      }
    } else if (rc != SQLITE_DONE) {
      return Error(StatusOfCode(rc) == HistoryStatus::kFailed ? HistoryStatus::kDamaged
                                                                : StatusOfCode(rc),
                   "damaged; it is left as it is");
    }
  }
  return {};
}

HistoryResult HistoryStore::CheckWhole() {
  if (checkedWhole_) return {};
  HistoryResult r = Check(true);
  checkedWhole_ = r.Ok();
  return r;
}

std::string DefaultHistoryPath() {
  return UserFilePath("QUILLMERE_HISTORY", "XDG_DATA_HOME", ".local/share", "history.sqlite");
}

}  // namespace qm
