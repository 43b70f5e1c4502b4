// What the rooms of the history store share and nothing else sees: the owners of SQLite's
// statements and transactions, how its codes become the store's statuses, the keys names are
// matched by, and the varints its blobs are made of.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HistoryStore.h"

namespace qm::history {

// "Qmhs": tells our files from other programs' SQLite files.
constexpr int64_t kApplicationId = 0x516d6873;
constexpr int kSchemaVersion = 5;
constexpr uint64_t kProgressEvery = 256;

struct Finalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// SQLite's page cache while a store reads (snapshots are read front to back, each page once, so
// a larger one would only hold what the system's page cache holds anyway), and while it saves
// (with less, SQLite spills a large transaction to the log halfway and reads its pages back).
constexpr int kReadingCacheKib = 256;
constexpr int kSavingCacheKib = 2000;  // SQLite's default
void SetCacheKib(sqlite3* db, int kib);

// Prepares `sql` into `stmt`; SQLite's code.
int Prepare(sqlite3* db, const char* sql, Statement& stmt);

std::string TreeKey(std::string_view tree);
std::string ContainerKey(std::string_view container);

// Inline: a snapshot's entries are written and read as four of these each, a million entries at
// a time.
inline void PutVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}
inline bool GetVarint(const unsigned char*& at, const unsigned char* end, uint64_t& value) {
  if (at < end && *at < 0x80) {
    value = *at++;
    return true;
  }
  value = 0;
  for (int shift = 0; at < end && shift < 64; shift += 7) {
    unsigned char byte = *at++;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

std::string Text(sqlite3_stmt* stmt, int column);

// A snapshot's summary, in the order ReadSummary reads its columns.
extern const char* const kSummaryColumns;
SnapshotSummary ReadSummary(sqlite3_stmt* stmt);

// Binds ?1 and ?2 to the keys of a tree and of a container (empty: all of the tree's).
void BindSeries(sqlite3_stmt* stmt, std::string_view tree, std::string_view container);

HistoryStatus StatusOfCode(int code);

// Entries are packed this many to a blob of snapshot_entries, in the order counted.
constexpr size_t kEntriesPerBlob = 65536;
// A snapshot a re-count may start from (it kept a feed state) packs them this many to a blob, in
// the order of their identities: few enough that the blobs holding a thousand changed entries
// hold a small part of a million, many enough that a whole load is a few thousand steps.
constexpr size_t kEntriesPerKeyedBlob = 256;

// A write transaction taken at once (BEGIN IMMEDIATE), so that a second writer waits in the busy
// handler rather than failing when it tries to upgrade a read; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    code_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    open_ = code_ == SQLITE_OK;
  }
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  int Began() const { return code_; }
  int Commit() {
    code_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    open_ = code_ != SQLITE_OK && sqlite3_get_autocommit(db_) == 0;
    return code_;
  }

 private:
  sqlite3* db_;
  int code_ = SQLITE_OK;
  bool open_ = false;
};

// A read transaction: the statements within it see one state of the file, even while another
// process commits.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    code_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  }
  ~ReadTransaction() {
    if (code_ == SQLITE_OK) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  int Began() const { return code_; }

 private:
  sqlite3* db_;
  int code_;
};

}  // namespace qm::history
