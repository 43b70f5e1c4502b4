// The history store over SQLite: the schema and its migrations, the checks a file passes before
// anything is written to it, and the transactions that make a snapshot whole or absent.
#include "HistoryStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ClientConfig.h"
#include "ConfigWriter.h"
#include "DirNames.h"
#include "UserFiles.h"

namespace qm {

namespace {

// "Qmhs": tells our files from other programs' SQLite files.
constexpr int64_t kApplicationId = 0x516d6873;
// CheckAndMigrate stamps this into user_version and refuses a file with a larger one as newer.
// Raising it takes one more script at the end of kMigrations; a script that has already run on
// stores is not run on them again.
constexpr int kSchemaVersion = 2;
// A save of a very large report by another process may take a while; waiting is what a second
// saver should do, and failing after this long means that process is stuck.
constexpr int kBusyMilliseconds = 60000;
// Save reports after this many rows: a report of 600 rows gives calls with 256 and 512, and none
// for the last 88.
constexpr uint64_t kProgressEvery = 256;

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
    // Named counts: each snapshot's columns (a failed one keeps why, and has no numbers), and per
    // row a blob of varint pairs (count index, 2 × count + 1 when short of the truth) for the
    // counts that are not a whole 0.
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
};
// The migration loop indexes the array by version up to kSchemaVersion, so a missing script would
// be a read past its end. This makes it a build error instead.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Lets the many early returns below leave without finalizing by hand. A statement left open would
// keep its lock on the file.
struct Finalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Save stores this key beside the tree's own spelling, and queries build it again from what the
// caller gives. A change to how it is made would hide snapshots saved under the old keys until
// those are rewritten.
std::string TreeKey(std::string_view tree) {
  return FoldCase(TrimTreeFill(tree));
}

// A container's key ignores one leading dot, so ".a.b" and "a.b" fall in one series. The empty
// name gives an empty key, which List and Keep take as every container of the tree.
std::string ContainerKey(std::string_view container) {
  if (!container.empty() && container[0] == '.') container.remove_prefix(1);
  return FoldCase(container);
}

// Gives "/a" for "/a/b", "/" for "/b" and "." for a bare "b". The root needs its own case, since
// cutting at its slash would leave an empty path.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Seven bits to a byte, lowest first, with the high bit set on all but the last byte. 300 becomes
// 0xAC 0x02: its low seven bits are 44, flagged 0xAC, and 300 >> 7 is 2. Values below 128 take one
// byte.
void PutVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Reads one number and moves `at` past it: 0xAC 0x02 gives 44 + (2 << 7) = 300. It fails when the
// bytes end within a number, or when ten bytes in a row (shifts 0 to 63) carry the flag; `at` has
// moved by then, so the caller has to give up on the blob.
bool GetVarint(const unsigned char*& at, const unsigned char* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; at < end && shift < 64; shift += 7) {
    unsigned char byte = *at++;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Writes pairs of class index and count, leaving out the zeros. Counts of 5, 0 and 300 give the
// bytes 00 05, then 02 AC 02. The index is the class's place in report.classes, which Save also
// stores as its idx.
std::string EncodeClasses(const std::vector<uint64_t>& byClass) {
  std::string blob;
  for (size_t i = 0; i < byClass.size(); ++i) {
    if (byClass[i] == 0) continue;
    PutVarint(blob, i);
    PutVarint(blob, byClass[i]);
  }
  return blob;
}

// The caller hands in `byClass` with one zero for each class, because classes missing from the
// blob are not touched here. A NULL column arrives as size 0 and decodes to all zeros.
bool DecodeClasses(const void* data, int size, std::vector<uint64_t>& byClass) {
  auto at = static_cast<const unsigned char*>(data);
  const unsigned char* end = at + (size > 0 ? size : 0);
  while (at < end) {
    uint64_t index = 0, count = 0;
    // The index comes from the file, so it is held against the vector's size before it is used to
    // write. A pair cut off in the middle fails too.
    if (!GetVarint(at, end, index) || !GetVarint(at, end, count) || index >= byClass.size()) {
      return false;
    }
    byClass[index] = count;
  }
  return true;
}

std::string EncodeCounts(const ReportRow& row) {
  std::string blob;
  for (size_t i = 0; i < row.subtreeByCount.size(); ++i) {
    // A row may carry fewer flags than counts; a count without a flag is taken as whole.
    bool incomplete = i < row.countIncomplete.size() && row.countIncomplete[i];
    // A 0 that is short of the truth must be written, since a count missing from the blob is read
    // back as a whole 0.
    if (row.subtreeByCount[i] == 0 && !incomplete) continue;
    PutVarint(blob, i);
    // The lowest bit says that the count is short: a whole 7 is stored as 14, a short 7 as 15 and
    // a short 0 as 1.
    PutVarint(blob, row.subtreeByCount[i] * 2 + (incomplete ? 1 : 0));
  }
  return blob;
}

// Reverses EncodeCounts: 15 gives 15 / 2 = 7 with the short flag set. The index is checked against
// subtreeByCount alone, so the caller must size countIncomplete the same and fill both with their
// defaults first, as Load does.
bool DecodeCounts(const void* data, int size, ReportRow& row) {
  auto at = static_cast<const unsigned char*>(data);
  const unsigned char* end = at + (size > 0 ? size : 0);
  while (at < end) {
    uint64_t index = 0, value = 0;
    if (!GetVarint(at, end, index) || !GetVarint(at, end, value) ||
        index >= row.subtreeByCount.size()) {
      return false;
    }
    row.subtreeByCount[index] = value / 2;
    row.countIncomplete[index] = (value & 1) != 0;
  }
  return true;
}

// Binds `blob` to parameter `at`, NULL when it is empty.
void BindBlob(sqlite3_stmt* stmt, int at, const std::string& blob) {
  if (blob.empty()) {
    sqlite3_bind_null(stmt, at);
  } else {
    // SQLite keeps the pointer and takes no copy (SQLITE_STATIC), so the string has to stay alive
    // and unchanged until the statement has been stepped.
    sqlite3_bind_blob(stmt, at, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  }
}

std::string Text(sqlite3_stmt* stmt, int column) {
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  // The length comes from SQLite and not from a terminator, so a zero byte within a name does not
  // cut it short. It is asked after the text, which fixes the encoding it counts in. NULL reads as
  // an empty string, which is how Load gets back a row status that Save stored as NULL.
  return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(stmt, column));
}

// A snapshot's summary, in the order ReadSummary reads its columns.
constexpr const char* kSummaryColumns =
    "SELECT id, time, tree, server, container, complete, cancelled, status, objects_in_subtree, "
    "containers_in_subtree FROM snapshot ";

// Reads by position, so a column added to kSummaryColumns belongs at its end, or the numbers here
// have to move with it. The statement must be standing on a row.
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
  return s;
}

// Binds ?1 and ?2 to the keys of a tree and of a container (empty: all of the tree's).
void BindSeries(sqlite3_stmt* stmt, std::string_view tree, std::string_view container) {
  // The keys are locals that are gone before the caller steps the statement, hence
  // SQLITE_TRANSIENT, which makes SQLite copy them.
  std::string treeKey = TreeKey(tree), containerKey = ContainerKey(container);
  sqlite3_bind_text(stmt, 1, treeKey.data(), static_cast<int>(treeKey.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, containerKey.data(), static_cast<int>(containerKey.size()),
                    SQLITE_TRANSIENT);
}

HistoryStatus StatusOfCode(int code) {
  // Connections here report extended codes, whose low byte is the primary one.
  // SQLITE_READONLY_DIRECTORY, 1544, comes down to 8, SQLITE_READONLY.
  switch (code & 0xff) {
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

// A write transaction taken at once (BEGIN IMMEDIATE), so that a second writer waits in the busy
// handler rather than failing when it tries to upgrade a read; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    code_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // Remembered apart from code_: when BEGIN failed there is no transaction of this object's to
    // roll back.
    open_ = code_ == SQLITE_OK;
  }
  // This is what lets callers simply return on an error: whatever they wrote since BEGIN is
  // undone. An error's text has to be taken before this runs, because ROLLBACK replaces SQLite's
  // last message.
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  int Began() const { return code_; }
  int Commit() {
    code_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // After a failed COMMIT the transaction may still stand, or SQLite may have ended it by
    // itself. Autocommit is 0 while it stands, and just then does the destructor have something to
    // roll back.
    open_ = code_ != SQLITE_OK && sqlite3_get_autocommit(db_) == 0;
    return code_;
  }

 private:
  sqlite3* db_;
  // Began() returns this too, and Commit() overwrites it, so Began() tells of the start only until
  // Commit() is called.
  int code_ = SQLITE_OK;
  bool open_ = false;
};

// A read transaction: the statements within it see one state of the file, even while another
// process commits.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    // A plain BEGIN takes no lock yet: the state that the statements share is fixed by the first
    // read after it, not by this line.
    code_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  }
  ~ReadTransaction() {
    // Nothing was written, so COMMIT just gives up the read lock. It runs however the block is
    // left, early returns included.
    if (code_ == SQLITE_OK) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  int Began() const { return code_; }

 private:
  sqlite3* db_;
  int code_;
};

}  // namespace

void HistoryStore::Closer::operator()(sqlite3* db) const {
  // The _v2 form accepts a connection that still has statements open and finishes closing once the
  // last is finalized, so the order in which owners are destroyed cannot make the close fail.
  sqlite3_close_v2(db);
}

HistoryStore::HistoryStore() = default;
HistoryStore::~HistoryStore() = default;

// Builds the message from the connection's last error, so it has to be called before any other
// SQLite call on it and before db_ is reset. A read-only folder overrides the status handed in,
// since SQLite's own words would not tell the user what to change.
HistoryResult HistoryStore::Error(HistoryStatus status, std::string_view what) const {
  if (db_ != nullptr && sqlite3_extended_errcode(db_.get()) == SQLITE_READONLY_DIRECTORY) {
    return {HistoryStatus::kUnusable,
            path_ + ": cannot be written: its folder is read-only, and the store keeps its "
                    "journal beside the file"};
  }
  std::string message = path_ + ": " + std::string(what);
  // These two statuses are verdicts on a file that SQLite may have read without trouble, so its
  // last message would add nothing or mislead.
  if (db_ != nullptr && status != HistoryStatus::kNewer && status != HistoryStatus::kNotAStore) {
    if (const char* said = sqlite3_errmsg(db_.get()); said != nullptr && *said != '\0') {
      message += std::string(": ") + said;
    }
    // The system's own reason, such as a full disk or a denied permission, which SQLite's message
    // leaves out.
    if (int sys = sqlite3_system_errno(db_.get()); sys != 0) {
      message += std::string(" (") + std::strerror(sys) + ")";
    }
  }
  return {status, message};
}

// Takes several statements in one string, as the migration scripts need, and stops at the first
// that fails. Those before it stand unless a surrounding Transaction takes them back.
HistoryResult HistoryStore::Exec(const char* sql) {
  if (int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return Error(StatusOfCode(rc), "cannot be written");
  }
  return {};
}

HistoryResult HistoryStore::Open(const std::string& path) {
  // The old connection goes first, so that a failed Open leaves the store closed and not still on
  // the previous file. Save, List, Load, Remove and Keep test db_ for this.
  db_.reset();
  path_ = path;
  if (path.empty()) {
    return {HistoryStatus::kUnusable,
            "no place for the history: neither QUILLMERE_HISTORY, XDG_DATA_HOME nor HOME is set"};
  }
  std::string error;
  if (PrivateFolder(FolderOf(path), error) != kOk) return {HistoryStatus::kUnusable, error};
  // lstat looks at the name itself, so a symbolic link that leads nowhere counts as present and no
  // store is made for it; OpenFile then refuses the link. Errors other than ENOENT also go on to
  // OpenFile, which reports them.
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
  // In the same folder as the final name, because a hard link cannot cross file systems. mkostemp
  // writes the name it chose over the X's, so `temp` holds the real path afterwards.
  std::string temp = path_ + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  // Closed before SQLite opens the file by name: closing a descriptor later would drop the POSIX
  // locks this process holds on that file. The empty file left behind is a valid empty database to
  // SQLite.
  close(fd);
  HistoryStore fresh;
  fresh.path_ = temp;
  // The empty file reads as version 0, so this runs every migration on it, the same way an old
  // store is brought up to date.
  HistoryResult made = fresh.OpenFile();
  fresh.db_.reset();  // closed cleanly: its journal files are gone
  if (!made.Ok()) {
    // The user knows the store by its own name, not by the one it was made under.
    if (made.message.rfind(temp, 0) == 0) made.message.replace(0, temp.size(), path_);
  } else if (link(temp.c_str(), path_.c_str()) != 0 && errno != EEXIST) {
    // Reached for errors other than EEXIST. link does not replace a name that is already there, as
    // rename would, so a store that another process put in place first survives, and Open goes on
    // to use it.
    made = failed(errno);
  }
  // Runs on success and failure alike. After a successful link the file lives on under path_, and
  // just its temporary name goes.
  unlink(temp.c_str());
  return made;
}

HistoryResult HistoryStore::OpenFile() {
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_CREATE is left out on purpose of the flags' effect: a file that vanished since
  // Open looked is an error, not a new empty store outside Create. The extended codes asked for
  // here are what Error compares with.
  int rc = sqlite3_open_v2(path_.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  // SQLite usually hands back a connection even when opening fails, and that connection holds the
  // message. Owning it first lets Error read it and the reset below close it.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    HistoryResult failed = Error(HistoryStatus::kUnusable, "cannot be opened");
    db_.reset();
    return failed;
  }
  // Set before the first statement, so that the checks and the migration wait for another
  // process's lock as well.
  sqlite3_busy_timeout(db_.get(), kBusyMilliseconds);
  HistoryResult checked = CheckAndMigrate();
  // A refused file is not left open, so the other methods answer "not open" and do not touch it.
  if (!checked.Ok()) db_.reset();
  return checked;
}

// Works in a fixed order: read the file's identity, turn away foreign and newer files, check that
// it is whole, switch it to WAL, then migrate. The steps that write stand after those that may
// refuse.
HistoryResult HistoryStore::CheckAndMigrate() {
  sqlite3* db = db_.get();
  // Puts SQLITE_OK in `rc` when a row was read. Otherwise `value` keeps what it had and `rc` holds
  // the error, or SQLITE_DONE for no row, which the callers treat as a failure too.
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
    // The block around this ends the transaction before the switch to WAL further down, which
    // SQLite does not allow inside one.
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
  // Our id is enough to pass. Without it the file must be blank, all three numbers 0, as the one
  // Create has just made is. With id 0, version 0 and 3 objects it is some other program's
  // database and is refused.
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
  {
    sqlite3_stmt* raw = nullptr;
    // The quick form leaves out comparing indexes with their tables, which makes it much faster
    // than integrity_check. It gives a single row "ok", or else a row for each problem found, of
    // which the first goes into the message.
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &raw, nullptr);
    Statement stmt(raw);
    if (rc == SQLITE_OK) rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
      std::string verdict = Text(raw, 0);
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
      // Finalizes the query just read. While it is open it holds a read on the file, which would
      // stand in the way of changing the journal mode.
      stmt.reset();
      if (HistoryResult r = Exec("PRAGMA journal_mode = WAL"); !r.Ok()) return r;
    }
  }
  // A current store returns here without asking for the write lock, so opening one to read does
  // not wait for a save in progress.
  if (version == kSchemaVersion) return {};

  // The scripts and the new version number commit together. A process killed halfway leaves the
  // store at its old version with its old tables, and the next open starts the migration again.
  Transaction txn(db);
  if (txn.Began() != SQLITE_OK) return Error(StatusOfCode(txn.Began()), "cannot be written");
  // Another process may have brought it up to date while this one waited for the lock.
  readInt("PRAGMA user_version", version, rc);
  if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be read");
  // A blank file runs scripts 0 and 1, and a store of version 1 runs just script 1. When another
  // process has already brought it to 2, none runs, so no table is created twice.
  for (int64_t v = version; v < kSchemaVersion; ++v) {
    if (HistoryResult r = Exec(kMigrations[v]); !r.Ok()) return r;
  }
  std::string stamp = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                      "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (HistoryResult r = Exec(stamp.c_str()); !r.Ok()) return r;
  if (int c = txn.Commit(); c != SQLITE_OK) return Error(StatusOfCode(c), "cannot be written");
  return {};
}

// Writes the summary, the class names, the named counts and then the rows in one write
// transaction. Any return before the commit rolls all of it back, so readers see the whole
// snapshot or nothing.
HistoryResult HistoryStore::Save(const SubtreeReport& report, const SnapshotInfo& info,
                                 int64_t& id, const SaveProgress& progress) {
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  // The summary is taken from row 0, and Load calls a snapshot without rows damaged, so an empty
  // report cannot be stored.
  if (report.rows.empty()) return {HistoryStatus::kFailed, path_ + ": an empty report is not kept"};
  sqlite3* db = db_.get();
  auto prepare = [&](const char* sql, Statement& stmt) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    stmt.reset(raw);
    return rc;
  };
  // Takes the code from the connection, so it has to follow the failing call directly. It runs
  // before the rollback in the transaction's destructor.
  auto failed = [&] { return Error(StatusOfCode(sqlite3_errcode(db)), "cannot be written"); };

  Transaction txn(db);
  if (txn.Began() != SQLITE_OK) return failed();
  // Declared after the transaction and so destroyed before it: the statements are finalized by the
  // time a rollback runs.
  Statement snap, cls, row, counted;
  if (prepare("INSERT INTO snapshot (time, tree, tree_key, server, container, container_key, "
              "complete, cancelled, status, objects_in_subtree, containers_in_subtree) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              snap) != SQLITE_OK ||
      prepare("INSERT INTO snapshot_class (snapshot, idx, name) VALUES (?, ?, ?)", cls) !=
          SQLITE_OK ||
      prepare("INSERT INTO snapshot_row (snapshot, idx, parent, name, objects, subtree_objects, "
              "subtree_containers, own_status, incomplete_below, status, classes, counts) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              row) != SQLITE_OK ||
      prepare("INSERT INTO snapshot_count (snapshot, idx, name, filter, failed, status) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              counted) != SQLITE_OK) {
    return failed();
  }
  // Row 0 is the container the report starts at, so its subtree totals and status stand for the
  // whole snapshot.
  const ReportRow& top = report.rows[0];
  // Named variables and not temporaries, because they are bound with SQLITE_STATIC and must live
  // until the step below.
  std::string treeKey = TreeKey(info.tree), containerKey = ContainerKey(info.container);
  sqlite3_stmt* s = snap.get();
  sqlite3_bind_int64(s, 1, info.time);
  sqlite3_bind_text(s, 2, info.tree.data(), static_cast<int>(info.tree.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 3, treeKey.data(), static_cast<int>(treeKey.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 4, info.server.data(), static_cast<int>(info.server.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 5, info.container.data(), static_cast<int>(info.container.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(s, 6, containerKey.data(), static_cast<int>(containerKey.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int(s, 7, report.Complete() ? 1 : 0);
  sqlite3_bind_int(s, 8, report.cancelled ? 1 : 0);
  sqlite3_bind_text(s, 9, top.status.data(), static_cast<int>(top.status.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 10, static_cast<int64_t>(top.subtreeObjects));
  sqlite3_bind_int64(s, 11, static_cast<int64_t>(top.subtreeContainers));
  if (sqlite3_step(s) != SQLITE_DONE) return failed();
  // The new snapshot's id, which the other tables store in their `snapshot` column. AUTOINCREMENT
  // does not hand out the id of a deleted snapshot again, so a higher id means a later save, which
  // List and Keep rely on.
  const int64_t saved = sqlite3_last_insert_rowid(db);

  for (size_t i = 0; i < report.classes.size(); ++i) {
    sqlite3_stmt* c = cls.get();
    sqlite3_bind_int64(c, 1, saved);
    // The position is stored because the rows' blobs name classes by it; Load has to get the names
    // back in this same order.
    sqlite3_bind_int64(c, 2, static_cast<int64_t>(i));
    sqlite3_bind_text(c, 3, report.classes[i].data(), static_cast<int>(report.classes[i].size()),
                      SQLITE_STATIC);
    if (sqlite3_step(c) != SQLITE_DONE) return failed();
    // A statement that has been stepped refuses new bindings until it is reset. The old bindings
    // stay, and the next round replaces every one of them.
    sqlite3_reset(c);
  }
  for (size_t i = 0; i < report.counts.size(); ++i) {
    const ReportCount& k = report.counts[i];
    sqlite3_stmt* c = counted.get();
    sqlite3_bind_int64(c, 1, saved);
    sqlite3_bind_int64(c, 2, static_cast<int64_t>(i));
    sqlite3_bind_text(c, 3, k.name.data(), static_cast<int>(k.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(c, 4, k.filter.data(), static_cast<int>(k.filter.size()), SQLITE_STATIC);
    sqlite3_bind_int(c, 5, k.failed ? 1 : 0);
    sqlite3_bind_text(c, 6, k.status.data(), static_cast<int>(k.status.size()), SQLITE_STATIC);
    if (sqlite3_step(c) != SQLITE_DONE) return failed();
    sqlite3_reset(c);
  }
  // Kept outside the loop to reuse their memory. They are bound without a copy, so they may change
  // again only after the row has been stepped.
  std::string blob, countBlob;
  for (size_t i = 0; i < report.rows.size(); ++i) {
    const ReportRow& r = report.rows[i];
    sqlite3_stmt* w = row.get();
    blob = EncodeClasses(r.subtreeByClass);
    countBlob = EncodeCounts(r);
    BindBlob(w, 12, countBlob);
    sqlite3_bind_int64(w, 1, saved);
    sqlite3_bind_int64(w, 2, static_cast<int64_t>(i));
    // The index of the parent's row, -1 for the top row. Load turns down a snapshot in which a
    // parent does not come before its children.
    sqlite3_bind_int64(w, 3, r.parent);
    sqlite3_bind_text(w, 4, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(w, 5, static_cast<int64_t>(r.objects));
    sqlite3_bind_int64(w, 6, static_cast<int64_t>(r.subtreeObjects));
    sqlite3_bind_int64(w, 7, static_cast<int64_t>(r.subtreeContainers));
    sqlite3_bind_int64(w, 8, r.ownStatus);
    sqlite3_bind_int64(w, 9, r.incompleteBelow);
    if (r.status.empty()) {
      // NULL takes no bytes beyond the row's header, and Text reads it back as an empty string, so
      // nothing is lost.
      sqlite3_bind_null(w, 10);
    } else {
      sqlite3_bind_text(w, 10, r.status.data(), static_cast<int>(r.status.size()), SQLITE_STATIC);
    }
    if (blob.empty()) {
      sqlite3_bind_null(w, 11);
    } else {
      sqlite3_bind_blob(w, 11, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    }
    if (sqlite3_step(w) != SQLITE_DONE) return failed();
    sqlite3_reset(w);
    // Called with the number of rows written so far, while the write lock is held: a slow callback
    // keeps other writers waiting. The rows it counts are not committed yet.
    if (progress && (i + 1) % kProgressEvery == 0) progress(i + 1);
  }
  if (txn.Commit() != SQLITE_OK) return failed();
  // Set after the commit, so on any failure the caller's value is untouched and no id of a
  // rolled-back snapshot gets out.
  id = saved;
  return {};
}

HistoryResult HistoryStore::List(std::string_view tree, std::string_view container,
                                 std::vector<SnapshotSummary>& out) {
  out.clear();
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  sqlite3_stmt* raw = nullptr;
  // An empty container key switches its condition off and lists the whole tree. Ordering by id
  // puts the last saved first, whatever times the snapshots carry.
  std::string sql = std::string(kSummaryColumns) +
                    "WHERE tree_key = ?1 AND (?2 = '' OR container_key = ?2) ORDER BY id DESC";
  int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be read");
  BindSeries(raw, tree, container);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) out.push_back(ReadSummary(raw));
  // The loop also ends on an error, so the code is checked. `out` then holds the summaries read up
  // to that point.
  if (rc != SQLITE_DONE) return Error(StatusOfCode(rc), "cannot be read");
  return {};
}

// Reads the summary, classes, named counts and rows in that order, since the rows' blobs can be
// checked only against the number of classes and counts. Both outputs are cleared first, and after
// a failure they may be partly filled, so they are of use only with an Ok result.
HistoryResult HistoryStore::Load(int64_t id, SnapshotSummary& summary, SubtreeReport& report) {
  report = SubtreeReport();
  summary = SnapshotSummary();
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  sqlite3* db = db_.get();
  // A removal by another process cannot take rows from under the read.
  ReadTransaction read(db);
  if (read.Began() != SQLITE_OK) return Error(StatusOfCode(read.Began()), "cannot be read");
  auto query = [&](const std::string& sql, Statement& stmt) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    stmt.reset(raw);
    if (rc == SQLITE_OK) sqlite3_bind_int64(raw, 1, id);
    return rc;
  };
  auto unreadable = [&](int rc) { return Error(StatusOfCode(rc), "cannot be read"); };
  // Made without Error, because SQLite read the rows without complaint and has no message to add;
  // it is their content that does not fit together.
  auto damaged = [&] {
    return HistoryResult{HistoryStatus::kDamaged,
                         path_ + ": damaged: snapshot " + std::to_string(id) + " is inconsistent"};
  };

  // Declared after `read`, so these are finalized before its destructor ends the transaction.
  Statement snap, cls, row;
  int rc = query(std::string(kSummaryColumns) + "WHERE id = ?1", snap);
  if (rc != SQLITE_OK) return unreadable(rc);
  rc = sqlite3_step(snap.get());
  // No row at all means that the id does not exist, which is a different answer from a failed
  // read.
  if (rc == SQLITE_DONE) {
    return {HistoryStatus::kNoSuchSnapshot, "no snapshot " + std::to_string(id) + " in " + path_};
  }
  if (rc != SQLITE_ROW) return unreadable(rc);
  summary = ReadSummary(snap.get());
  report.cancelled = summary.cancelled;

  if ((rc = query("SELECT name FROM snapshot_class WHERE snapshot = ?1 ORDER BY idx", cls)) !=
      SQLITE_OK) {
    return unreadable(rc);
  }
  while ((rc = sqlite3_step(cls.get())) == SQLITE_ROW) report.classes.push_back(Text(cls.get(), 0));
  if (rc != SQLITE_DONE) return unreadable(rc);

  // A snapshot saved before the store had this table has no rows in it. Its report then has no
  // named counts, which is not an error.
  Statement counted;
  if ((rc = query("SELECT name, filter, failed, status FROM snapshot_count WHERE snapshot = ?1 "
                  "ORDER BY idx",
                  counted)) != SQLITE_OK) {
    return unreadable(rc);
  }
  while ((rc = sqlite3_step(counted.get())) == SQLITE_ROW) {
    sqlite3_stmt* c = counted.get();
    report.counts.push_back(
        ReportCount{Text(c, 0), Text(c, 1), sqlite3_column_int(c, 2) != 0, Text(c, 3)});
  }
  if (rc != SQLITE_DONE) return unreadable(rc);

  if ((rc = query("SELECT idx, parent, name, objects, subtree_objects, subtree_containers, "
                  "own_status, incomplete_below, status, classes, counts FROM snapshot_row "
                  "WHERE snapshot = ?1 ORDER BY idx",
                  row)) != SQLITE_OK) {
    return unreadable(rc);
  }
  sqlite3_stmt* w = row.get();
  while ((rc = sqlite3_step(w)) == SQLITE_ROW) {
    // The index this row must have if none is missing: the number of rows read so far.
    const int64_t index = static_cast<int64_t>(report.rows.size());
    const int64_t parent = sqlite3_column_int64(w, 1);
    // Rows were written parent first, from 0 up: anything else is not what Save wrote.
    if (sqlite3_column_int64(w, 0) != index || (index == 0) != (parent == -1) || parent >= index) {
      return damaged();
    }
    ReportRow r;
    r.name = Text(w, 2);
    r.parent = static_cast<int32_t>(parent);
    // The top row's name is stored in full. Each row below joins its own name to its parent's
    // finished container name, which works because the parent was read earlier.
    if (parent < 0) {
      r.container = r.name;
    } else {
      // This reference holds until the push_back at the end of the loop, which may move the rows
      // in memory. That is why `above` is completed here, before the new row is added.
      ReportRow& above = report.rows[parent];
      r.container = ChildContainer(above.container, r.name);
      r.depth = above.depth + 1;
      above.children.push_back(static_cast<uint32_t>(index));
    }
    r.objects = static_cast<uint64_t>(sqlite3_column_int64(w, 3));
    r.subtreeObjects = static_cast<uint64_t>(sqlite3_column_int64(w, 4));
    r.subtreeContainers = static_cast<uint64_t>(sqlite3_column_int64(w, 5));
    r.ownStatus = static_cast<DirStatus>(sqlite3_column_int64(w, 6));
    r.incompleteBelow = static_cast<uint32_t>(sqlite3_column_int64(w, 7));
    r.status = Text(w, 8);
    // Zeros first, because the blob leaves out classes with a count of 0. The size is also the
    // bound that DecodeClasses checks indexes against.
    r.subtreeByClass.assign(report.classes.size(), 0);
    if (!DecodeClasses(sqlite3_column_blob(w, 9), sqlite3_column_bytes(w, 9), r.subtreeByClass)) {
      return damaged();
    }
    r.subtreeByCount.assign(report.counts.size(), 0);
    // Must be as long as subtreeByCount, the one vector whose size DecodeCounts checks before it
    // writes to both.
    r.countIncomplete.assign(report.counts.size(), false);
    if (!DecodeCounts(sqlite3_column_blob(w, 10), sqlite3_column_bytes(w, 10), r)) {
      return damaged();
    }
    report.rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return unreadable(rc);
  // Save turns away empty reports, so a summary without rows cannot have come from it.
  if (report.rows.empty()) return damaged();
  return {};
}

// Opens no transaction of its own: the caller has to hold one, or a failure between the tables
// would leave a snapshot in part. An empty list deletes nothing and succeeds.
HistoryResult HistoryStore::DeleteSnapshots(const std::vector<int64_t>& ids) {
  // The snapshot table has to come last, because Remove asks SQLite how many rows the latest
  // DELETE took away to learn whether the id existed.
  for (const char* sql : {"DELETE FROM snapshot_row WHERE snapshot = ?1",
                          "DELETE FROM snapshot_class WHERE snapshot = ?1",
                          "DELETE FROM snapshot_count WHERE snapshot = ?1",
                          "DELETE FROM snapshot WHERE id = ?1"}) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
    Statement stmt(raw);
    if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be written");
    for (int64_t id : ids) {
      sqlite3_bind_int64(raw, 1, id);
      if ((rc = sqlite3_step(raw)) != SQLITE_DONE) {
        return Error(StatusOfCode(rc), "cannot be written");
      }
      // Needed before the next id can be bound.
      sqlite3_reset(raw);
    }
  }
  return {};
}

HistoryResult HistoryStore::Remove(int64_t id) {
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  Transaction txn(db_.get());
  if (txn.Began() != SQLITE_OK) return Error(StatusOfCode(txn.Began()), "cannot be written");
  if (HistoryResult r = DeleteSnapshots({id}); !r.Ok()) return r;
  // Counts the rows of the last DELETE, the one on `snapshot`, so 0 means that there was no such
  // id. Returning here rolls back through the transaction's destructor.
  if (sqlite3_changes(db_.get()) == 0) {
    return {HistoryStatus::kNoSuchSnapshot, "no snapshot " + std::to_string(id) + " in " + path_};
  }
  if (int rc = txn.Commit(); rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be written");
  return {};
}

// Deletes the snapshots of a tree, or of one container in it, that neither rule keeps. The choice
// and the deletion share one write transaction, so no snapshot saved by another process can shift
// the ranks in between.
HistoryResult HistoryStore::Keep(std::string_view tree, std::string_view container,
                                 uint32_t lastN, uint32_t newerThanDays, int64_t now,
                                 uint64_t& removed) {
  removed = 0;
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  // With both rules off the query's NOT would hold for every row, so this has to stop before it.
  if (lastN == 0 && newerThanDays == 0) {
    return {HistoryStatus::kFailed, "retention without a rule would remove every snapshot"};
  }
  Transaction txn(db_.get());
  if (txn.Began() != SQLITE_OK) return Error(StatusOfCode(txn.Began()), "cannot be written");
  // Rank by id within each container's series: the newest is the last saved, whatever its time.
  sqlite3_stmt* raw = nullptr;
  // A snapshot stays if either rule keeps it, and a rule given as 0 keeps nothing. With lastN 3
  // and ids 10 to 14 in one series, 14, 13 and 12 have ranks 1 to 3 and stay; 11 and 10 go unless
  // their time is after the cutoff. Each container is ranked by itself, so a rarely counted one
  // keeps its own last three.
  int rc = sqlite3_prepare_v2(
      db_.get(),
      "SELECT id FROM (SELECT id, time, row_number() OVER (PARTITION BY container_key "
      "ORDER BY id DESC) AS rank FROM snapshot WHERE tree_key = ?1 "
      "AND (?2 = '' OR container_key = ?2)) "
      "WHERE NOT ((?3 > 0 AND rank <= ?3) OR (?4 > 0 AND time > ?5))",
      -1, &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be read");
  BindSeries(raw, tree, container);
  sqlite3_bind_int64(raw, 3, lastN);
  sqlite3_bind_int64(raw, 4, newerThanDays);
  // The cutoff in seconds: 30 days is 2,592,000 before `now`. The widening comes before the
  // product, since 50,000 days are 4,320,000,000 seconds, more than 32 bits hold. A snapshot
  // exactly at the cutoff is not kept by this rule.
  sqlite3_bind_int64(raw, 5, now - int64_t{newerThanDays} * 86400);
  // The ids are gathered before anything is deleted, because removing rows from a table while a
  // query is still walking it makes what the query returns next uncertain.
  std::vector<int64_t> ids;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(raw, 0));
  if (rc != SQLITE_DONE) return Error(StatusOfCode(rc), "cannot be read");
  stmt.reset();
  if (HistoryResult r = DeleteSnapshots(ids); !r.Ok()) return r;
  if ((rc = txn.Commit()) != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be written");
  // Counts snapshots and not table rows, and stays 0 if anything before it failed.
  removed = ids.size();
  return {};
}

std::string DefaultHistoryPath() {
  // Works out a path and opens nothing. Open answers an empty path with an error that names these
  // two variables and HOME.
  return UserFilePath("QUILLMERE_HISTORY", "XDG_DATA_HOME", ".local/share", "history.sqlite");
}

}  // namespace qm
