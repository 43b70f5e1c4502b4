// Reading the history: the snapshots of a series, and one snapshot loaded back as the report it
// was, checked as it is read so that a damaged file is said to be damaged.
#include <algorithm>

#include "HistorySql.h"

namespace qm {

using namespace history;

namespace {

// Reads pairs of varints, a class index and its count, into a vector that the caller has already
// sized and zeroed. Classes without a pair keep 0: with three classes, the single pair (2, 7)
// gives 0, 0, 7. On false the vector may be partly filled.
bool DecodeClasses(const void* data, int size, std::vector<uint64_t>& byClass) {
  auto at = static_cast<const unsigned char*>(data);
  // SQLite gives a null pointer and size 0 for an empty or NULL blob. Then `at` equals `end`, the
  // loop does not run, and the result is a valid "nothing here".
  const unsigned char* end = at + (size > 0 ? size : 0);
  while (at < end) {
    uint64_t index = 0, count = 0;
    if (!GetVarint(at, end, index) || !GetVarint(at, end, count) || index >= byClass.size()) {
      return false;
    }
    byClass[index] = count;
  }
  return true;
}

// Like DecodeClasses, but each value carries two things: the lowest bit says the count is
// incomplete and the rest is the count. A stored 15 is 7 and incomplete, 14 is 7 and complete. The
// caller must size both vectors alike, as the index is checked against subtreeByCount alone.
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

// One blob of EncodeEntries appended to `report`, every index checked against its rows and
// classes.
bool DecodeEntries(const void* data, int size, SubtreeReport& report) {
  auto at = static_cast<const unsigned char*>(data);
  const unsigned char* end = at + (size > 0 ? size : 0);
  uint64_t count = 0;
  // An entry takes at least 20 bytes: 16 of identity and four varints of one byte or more. A count
  // that could not fit is refused before the loop; with 100 bytes left, at most 5 entries are
  // believed.
  if (!GetVarint(at, end, count) || count > static_cast<uint64_t>(end - at) / 20) return false;
  // Names are stored as the length of the prefix shared with the previous name, then the remaining
  // bytes. The state starts empty for each blob, so the first entry must share nothing and a blob
  // can be decoded without the one before it.
  size_t previousAt = 0, previousSize = 0;
  for (uint64_t i = 0; i < count; ++i) {
    TallyEntry e;
    // The check on the count assumed the smallest entries. Longer names or varints can use up the
    // bytes early, so each entry is checked again.
    if (end - at < 16) return false;
    std::copy(at, at + 16, e.id.bytes.begin());
    at += 16;
    uint64_t row = 0, cls = 0, shared = 0, rest = 0;
    // Everything is checked before anything is appended: the row and class must exist in the
    // report, the prefix cannot be longer than the previous name, and the suffix must lie inside
    // the blob.
    if (!GetVarint(at, end, row) || !GetVarint(at, end, cls) || !GetVarint(at, end, shared) ||
        !GetVarint(at, end, rest) || row >= report.rows.size() || cls >= report.classes.size() ||
        shared > previousSize || rest > static_cast<uint64_t>(end - at)) {
      return false;
    }
    e.container = static_cast<uint32_t>(row);
    e.cls = static_cast<uint32_t>(cls);
    // The name's offset must be taken before the two appends below. After "cn=anna", a shared
    // length of 5 and the rest "dy" append "cn=andy", and nameSize is 7.
    e.nameAt = static_cast<uint32_t>(report.entryNames.size());
    e.nameSize = static_cast<uint32_t>(shared + rest);
    report.entryNames.append(report.entryNames, previousAt, shared);
    report.entryNames.append(reinterpret_cast<const char*>(at), rest);
    at += rest;
    previousAt = e.nameAt;
    previousSize = e.nameSize;
    report.entries.push_back(e);
  }
  // Bytes left over after the last entry mean that the count and the content disagree, so the blob
  // is refused.
  return at == end;
}

// What a read says of a snapshot whose rows or blobs are not what a save wrote.
HistoryResult Inconsistent(const std::string& path, int64_t id) {
  return {HistoryStatus::kDamaged,
          path + ": damaged: snapshot " + std::to_string(id) + " is inconsistent"};
}

// "YYYY-MM-DD" as the UTC seconds of that day's start.
bool ParseDay(std::string_view text, int64_t& start) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  // With all eight positions known to be digits, the std::stoi calls below cannot throw.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  y = std::stoi(std::string(text.substr(0, 4)));
  m = std::stoi(std::string(text.substr(5, 2)));
  d = std::stoi(std::string(text.substr(8, 2)));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked first because it indexes kDays. The table allows 29 days in February and
  // the last test takes that day back in common years: 2024-02-29 and 2000-02-29 pass, 1900-02-29
  // does not.
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return false;
  // Days from the civil date (Howard Hinnant's algorithm).
  int yy = m <= 2 ? y - 1 : y;
  int era = yy / 400;
  int yoe = yy - era * 400;
  // Years are counted from March here, so that the leap day comes last: March is month 0, January
  // 10 and February 11. For 1970-01-01, yy is 1969, era 4, yoe 369 and doy 306; doe is then
  // 135080, and 4 * 146097 + 135080 - 719468 gives day 0.
  int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  start = (int64_t{era} * 146097 + doe - 719468) * 86400;
  return true;
}

}  // namespace

// The summary is reset first, so a caller that ignores the result sees default values and not
// those of an earlier call.
HistoryResult HistoryStore::Summary(int64_t id, SnapshotSummary& summary) {
  summary = SnapshotSummary();
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  Statement stmt;
  std::string sql = std::string(kSummaryColumns) + "WHERE id = ?1";
  int rc = Prepare(db_.get(), sql.c_str(), stmt);
  if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be read");
  sqlite3_bind_int64(stmt.get(), 1, id);
  rc = sqlite3_step(stmt.get());
  // SQLITE_DONE without a row means the id is unknown, which is a different answer from a file
  // that cannot be read.
  if (rc == SQLITE_DONE) {
    return {HistoryStatus::kNoSuchSnapshot, "no snapshot " + std::to_string(id) + " in " + path_};
  }
  if (rc != SQLITE_ROW) return Error(StatusOfCode(rc), "cannot be read");
  summary = ReadSummary(stmt.get());
  return {};
}

// Tries the three spellings in turn: all digits is an id, then "latest", then a UTC day. An id is
// looked up in the whole file through Summary, with tree and container playing no part; the other
// two pick from that series. `id` stays 0 unless a snapshot is found.
HistoryResult HistoryStore::Resolve(std::string_view tree, std::string_view container,
                                    std::string_view ref, int64_t& id) {
  id = 0;
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  std::string series = "of " + std::string(tree) + " " + std::string(container);
  if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string_view::npos) {
    // Any number of 18 digits fits in 64 bits, so std::stoll cannot overflow below. Longer ones
    // are answered as unknown ids, even when the extra digits are leading zeros.
    if (ref.size() > 18) return {HistoryStatus::kNoSuchSnapshot, "no snapshot " + std::string(ref)};
    SnapshotSummary summary;
    HistoryResult r = Summary(std::stoll(std::string(ref)), summary);
    if (r.Ok()) id = summary.id;
    return r;
  }
  int64_t dayStart = 0;
  const bool latest = ref == "latest";
  if (!latest && !ParseDay(ref, dayStart)) {
    return {HistoryStatus::kFailed,
            "not a snapshot: " + std::string(ref) + " (latest, an id, or a date YYYY-MM-DD)"};
  }
  Statement stmt;
  // One query serves both cases: with ?3 = 0 the time test is switched off, otherwise the time
  // must lie in the 86400 seconds from the day's start, the next midnight excluded. When several
  // snapshots match, the highest id wins.
  int rc = Prepare(db_.get(),
                   "SELECT max(id) FROM snapshot WHERE tree_key = ?1 AND container_key = ?2 "
                   "AND (?3 = 0 OR (time >= ?4 AND time < ?4 + 86400))",
                   stmt);
  if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be read");
  BindSeries(stmt.get(), tree, container);
  sqlite3_bind_int(stmt.get(), 3, latest ? 0 : 1);
  sqlite3_bind_int64(stmt.get(), 4, dayStart);
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return Error(StatusOfCode(rc), "cannot be read");
  // An aggregate such as max() returns one row even when nothing matches, so "no snapshot" shows
  // as a NULL value and not as SQLITE_DONE.
  if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) {
    return {HistoryStatus::kNoSuchSnapshot,
            latest ? "no snapshot " + series + " in " + path_
                   : "no snapshot " + series + " counted on " + std::string(ref) + " (UTC) in " +
                         path_};
  }
  id = sqlite3_column_int64(stmt.get(), 0);
  return {};
}

HistoryResult HistoryStore::List(std::string_view tree, std::string_view container,
                                 std::vector<SnapshotSummary>& out) {
  out.clear();
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  sqlite3_stmt* raw = nullptr;
  std::string sql = std::string(kSummaryColumns) +
                    "WHERE tree_key = ?1 AND (?2 = '' OR container_key = ?2) ORDER BY id DESC";
  int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
  // The handle gets its owner before the result is checked, so every return below finalizes it.
  Statement stmt(raw);
  if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be read");
  BindSeries(raw, tree, container);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) out.push_back(ReadSummary(raw));
  // The loop also ends on an error. `out` then still holds the rows read so far, so callers must
  // look at the result before using it.
  if (rc != SQLITE_DONE) return Error(StatusOfCode(rc), "cannot be read");
  return {};
}

// Reads the rows first and the entries after them, in one read transaction. The order matters:
// DecodeEntries checks each entry against the rows and classes that ReadRows has put in the
// report.
HistoryResult HistoryStore::Load(int64_t id, SnapshotSummary& summary, SubtreeReport& report) {
  report = SubtreeReport();
  summary = SnapshotSummary();
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  sqlite3* db = db_.get();
  // A removal by another process cannot take rows from under the read.
  ReadTransaction read(db);
  if (read.Began() != SQLITE_OK) return Error(StatusOfCode(read.Began()), "cannot be read");
  if (HistoryResult r = ReadRows(id, summary, report, nullptr); !r.Ok()) return r;
  auto unreadable = [&](int rc) { return Error(StatusOfCode(rc), "cannot be read"); };
  auto damaged = [&] { return Inconsistent(path_, id); };
  // A snapshot saved without entries is complete at this point, so this is success.
  if (!summary.hasEntries) return {};
  // Room for them all at once, and for what a re-count from them adds (a 64th): grown blob by
  // blob, or past its end by a re-count, the vector would be copied and its pages touched anew.
  // The summary's count is trusted only as far as a tally could keep.
  const uint64_t kept =
      std::min<uint64_t>(summary.entries, SubtreeTally::kMaxEntryBytes / sizeof(TallyEntry));
  // For 64000 entries this reserves 64000 + 1000 + 1024 = 66024 places.
  report.entries.reserve(static_cast<size_t>(kept + kept / 64 + 1024));
  Statement chunks;
  int rc = Prepare(db, "SELECT data FROM snapshot_entries WHERE snapshot = ?1 ORDER BY chunk",
                   chunks);
  if (rc != SQLITE_OK) return unreadable(rc);
  sqlite3_bind_int64(chunks.get(), 1, id);
  while ((rc = sqlite3_step(chunks.get())) == SQLITE_ROW) {
    if (!DecodeEntries(sqlite3_column_blob(chunks.get(), 0), sqlite3_column_bytes(chunks.get(), 0),
                       report)) {
      return damaged();
    }
  }
  if (rc != SQLITE_DONE) return unreadable(rc);
  // Each blob can be sound while a whole one is absent. Only the total held against the summary
  // shows that.
  if (report.entries.size() != summary.entries) return damaged();
  return {};
}

// Loads the rows without the entry blobs. `rowEntries` runs parallel to report.rows: item n is the
// entry of row n, with `known` false where the snapshot stored none.
HistoryResult HistoryStore::LoadRows(int64_t id, SnapshotSummary& summary, SubtreeReport& report,
                                     std::vector<SubtreeTally::NodeEntry>& rowEntries) {
  report = SubtreeReport();
  summary = SnapshotSummary();
  rowEntries.clear();
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  ReadTransaction read(db_.get());
  if (read.Began() != SQLITE_OK) return Error(StatusOfCode(read.Began()), "cannot be read");
  return ReadRows(id, summary, report, &rowEntries);
}

// Looks up identities without loading the snapshot: a binary search over the blobs' first
// identities picks the blob, then one pass merges it with the identities asked for. `sorted` must
// be ascending, and `found` comes back in that order. Identities not held are left out, one asked
// for twice is answered once, and no names are filled in.
HistoryResult HistoryStore::FindEntries(int64_t id, const std::vector<EntryIdentity>& sorted,
                                        std::vector<TallyEntry>& found) {
  found.clear();
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  sqlite3* db = db_.get();
  ReadTransaction read(db);
  if (read.Began() != SQLITE_OK) return Error(StatusOfCode(read.Began()), "cannot be read");
  auto unreadable = [&](int rc) { return Error(StatusOfCode(rc), "cannot be read"); };
  auto damaged = [&] { return Inconsistent(path_, id); };
  // Each blob's first identity: blob k holds the identities from its first up to blob k + 1's.
  std::vector<EntryIdentity> firsts;
  Statement keys;
  int rc = Prepare(db, "SELECT chunk, first FROM snapshot_entry_key WHERE snapshot = ?1 "
                   "ORDER BY chunk", keys);
  if (rc != SQLITE_OK) return unreadable(rc);
  sqlite3_bind_int64(keys.get(), 1, id);
  while ((rc = sqlite3_step(keys.get())) == SQLITE_ROW) {
    // Chunks must count up from 0 without a gap, because a position in `firsts` is used as the
    // chunk number below. The size is checked before 16 bytes are copied.
    if (sqlite3_column_int64(keys.get(), 0) != static_cast<int64_t>(firsts.size()) ||
        sqlite3_column_bytes(keys.get(), 1) != 16) {
      return damaged();
    }
    EntryIdentity first;
    auto bytes = static_cast<const unsigned char*>(sqlite3_column_blob(keys.get(), 1));
    std::copy(bytes, bytes + 16, first.bytes.begin());
    // The binary search needs strictly ascending keys, so equal or falling ones count as damage.
    if (!firsts.empty() && !(firsts.back() < first)) return damaged();
    firsts.push_back(first);
  }
  if (rc != SQLITE_DONE) return unreadable(rc);
  Statement blob;
  if ((rc = Prepare(db, "SELECT data FROM snapshot_entries WHERE snapshot = ?1 AND chunk = ?2",
                    blob)) != SQLITE_OK) {
    return unreadable(rc);
  }
  for (size_t i = 0; i < sorted.size();) {
    // upper_bound finds the first blob that starts after the identity, so the one before it is the
    // only blob that can hold it. With firsts 10, 20 and 30, identity 25 stops at 30 and gives
    // chunk 1; identity 5 stops at the beginning and is in no blob.
    auto after = std::upper_bound(firsts.begin(), firsts.end(), sorted[i]);
    if (after == firsts.begin()) {  // before the first entry: not held
      ++i;
      continue;
    }
    const size_t chunk = static_cast<size_t>(after - firsts.begin()) - 1;
    // The identities asked for that this blob would hold.
    size_t end = i;
    while (end < sorted.size() && (after == firsts.end() || sorted[end] < *after)) ++end;
    sqlite3_stmt* b = blob.get();
    sqlite3_bind_int64(b, 1, id);
    sqlite3_bind_int64(b, 2, static_cast<int64_t>(chunk));
    // A key without its blob is damage; any other failure is an error of the read itself.
    if ((rc = sqlite3_step(b)) != SQLITE_ROW) return rc == SQLITE_DONE ? damaged() : unreadable(rc);
    auto at = static_cast<const unsigned char*>(sqlite3_column_blob(b, 0));
    const unsigned char* stop = at + sqlite3_column_bytes(b, 0);
    uint64_t count = 0;
    if (!GetVarint(at, stop, count) || count > static_cast<uint64_t>(stop - at) / 20) {
      return damaged();
    }
    EntryIdentity previous;
    // The pass stops as soon as the last identity asked of this blob is settled, so the entries
    // after it are neither read nor checked.
    for (uint64_t n = 0; n < count && i < end; ++n) {
      TallyEntry e;
      if (stop - at < 16) return damaged();
      std::copy(at, at + 16, e.id.bytes.begin());
      at += 16;
      uint64_t row = 0, cls = 0, shared = 0, rest = 0;
      // Rows and classes are not loaded here, so their indexes are only held to 32 bits. The order
      // is checked as well, since the merge would silently miss entries without it: each identity
      // must exceed the one before, and the first must equal the blob's key.
      if (!GetVarint(at, stop, row) || !GetVarint(at, stop, cls) ||
          !GetVarint(at, stop, shared) || !GetVarint(at, stop, rest) ||
          rest > static_cast<uint64_t>(stop - at) || row > UINT32_MAX || cls > UINT32_MAX ||
          (n > 0 && !(previous < e.id)) || (n == 0 && e.id != firsts[chunk])) {
        return damaged();
      }
      // Steps over the name's bytes. `shared` was read only to get past it.
      at += rest;
      previous = e.id;
      while (i < end && sorted[i] < e.id) ++i;
      // The identities below this entry have been passed over just above as not held, so sorted[i]
      // is now either this entry or a later one.
      if (i < end && sorted[i] == e.id) {
        e.container = static_cast<uint32_t>(row);
        e.cls = static_cast<uint32_t>(cls);
        found.push_back(e);
        ++i;
      }
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // blob depends on this call.
    sqlite3_reset(b);
    // Moves on even when some identities were not found. `end` is always beyond `i`, because
    // sorted[i] itself lies before the next blob's first identity, so the outer loop makes
    // progress.
    i = end;
  }
  return {};
}

// The part shared by Load and LoadRows, which reset the outputs and open the read transaction
// first, so that the queries here see one state of the file. Classes and counts are read before
// the rows because their numbers size each row's vectors. A null `rowEntries` means the rows' own
// entries are not wanted.
HistoryResult HistoryStore::ReadRows(int64_t id, SnapshotSummary& summary, SubtreeReport& report,
                                     std::vector<SubtreeTally::NodeEntry>* rowEntries) {
  sqlite3* db = db_.get();
  // Prepares a query and binds the snapshot's id as ?1, which every statement here must therefore
  // use for it. The statement is handed to `stmt` even when preparing fails.
  auto query = [&](const std::string& sql, Statement& stmt) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    stmt.reset(raw);
    if (rc == SQLITE_OK) sqlite3_bind_int64(raw, 1, id);
    return rc;
  };
  auto unreadable = [&](int rc) { return Error(StatusOfCode(rc), "cannot be read"); };
  auto damaged = [&] { return Inconsistent(path_, id); };

  Statement snap, cls, row;
  int rc = query(std::string(kSummaryColumns) + "WHERE id = ?1", snap);
  if (rc != SQLITE_OK) return unreadable(rc);
  rc = sqlite3_step(snap.get());
  if (rc == SQLITE_DONE) {
    return {HistoryStatus::kNoSuchSnapshot, "no snapshot " + std::to_string(id) + " in " + path_};
  }
  if (rc != SQLITE_ROW) return unreadable(rc);
  summary = ReadSummary(snap.get());
  report.cancelled = summary.cancelled;

  // A class's place in this list is the index that the rows' blobs and the entries refer to, hence
  // the order by idx.
  if ((rc = query("SELECT name FROM snapshot_class WHERE snapshot = ?1 ORDER BY idx", cls)) !=
      SQLITE_OK) {
    return unreadable(rc);
  }
  while ((rc = sqlite3_step(cls.get())) == SQLITE_ROW) report.classes.push_back(Text(cls.get(), 0));
  if (rc != SQLITE_DONE) return unreadable(rc);

  Statement counted;
  // Likewise, a count's place here is the index used in each row's counts blob.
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
                  "own_status, incomplete_below, status, classes, counts, entry FROM snapshot_row "
                  "WHERE snapshot = ?1 ORDER BY idx",
                  row)) != SQLITE_OK) {
    return unreadable(rc);
  }
  sqlite3_stmt* w = row.get();
  while ((rc = sqlite3_step(w)) == SQLITE_ROW) {
    const int64_t index = static_cast<int64_t>(report.rows.size());
    const int64_t parent = sqlite3_column_int64(w, 1);
    // Rows were written parent first, from 0 up: anything else is not what Save wrote.
    if (sqlite3_column_int64(w, 0) != index || (index == 0) != (parent == -1) || parent >= index) {
      return damaged();
    }
    ReportRow r;
    r.name = Text(w, 2);
    r.parent = static_cast<int32_t>(parent);
    if (parent < 0) {
      r.container = r.name;
    } else {
      // This reference points into report.rows and is good only until the push_back below, which
      // may move the rows.
      ReportRow& above = report.rows[parent];
      // The full name is not stored. It is built from the parent's, which is complete by now, and
      // the depth follows in the same way.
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
    // Sized and zeroed before decoding, since DecodeClasses checks its indexes against this size
    // and writes only the classes that the blob lists.
    r.subtreeByClass.assign(report.classes.size(), 0);
    if (!DecodeClasses(sqlite3_column_blob(w, 9), sqlite3_column_bytes(w, 9), r.subtreeByClass)) {
      return damaged();
    }
    // Both vectors need the same length, as DecodeCounts writes to both after checking one.
    r.subtreeByCount.assign(report.counts.size(), 0);
    r.countIncomplete.assign(report.counts.size(), false);
    if (!DecodeCounts(sqlite3_column_blob(w, 10), sqlite3_column_bytes(w, 10), r)) {
      return damaged();
    }
    report.rows.push_back(std::move(r));
    if (rowEntries != nullptr) {
      SubtreeTally::NodeEntry own;
      // The blob is 16 bytes of identity and then one varint, the class, which must end exactly at
      // the blob's end. So 17 bytes is the least that can be valid, and an 18-byte blob must hold
      // a class of two bytes. An empty blob means that the row has no known entry.
      const int size = sqlite3_column_bytes(w, 11);
      if (size > 0) {
        auto bytes = static_cast<const unsigned char*>(sqlite3_column_blob(w, 11));
        const unsigned char* at = bytes + 16;
        uint64_t cls = 0;
        if (size < 17 || !GetVarint(at, bytes + size, cls) || at != bytes + size ||
            cls >= report.classes.size()) {
          return damaged();
        }
        std::copy(bytes, bytes + 16, own.id.bytes.begin());
        own.cls = static_cast<uint32_t>(cls);
        own.known = true;
      }
      // Pushed for every row, known or not, or the list would fall out of step with report.rows.
      rowEntries->push_back(own);
    }
  }
  if (rc != SQLITE_DONE) return unreadable(rc);
  // A snapshot has at least its top row, so none at all is damage and not an empty report.
  if (report.rows.empty()) return damaged();

  // Reached only when all rows were read, so after a failure above these fields still have their
  // defaults.
  report.hasEntries = summary.hasEntries;
  report.entriesComplete = summary.entriesComplete;
  report.feedState = summary.feedState;
  return {};
}

}  // namespace qm
