// Writing the history: a snapshot saved in one transaction, whole or absent, and snapshots
// taken away one by one or by the retention rules, each with everything that belongs to it.
#include <algorithm>
#include <unordered_map>

#include "HistorySql.h"

namespace qm {

using namespace history;

namespace {

// Writes pairs of varints, the class's index and its count, and leaves zeros out, so {0, 5, 0, 2}
// becomes 1 5 3 2. The index must be written because of the gaps. It is the position in
// report.classes, which Save stores as snapshot_class.idx. All zeros, or no classes, give an empty
// blob, which Save stores as NULL.
std::string EncodeClasses(const std::vector<uint64_t>& byClass) {
  std::string blob;
  for (size_t i = 0; i < byClass.size(); ++i) {
    if (byClass[i] == 0) continue;
    PutVarint(blob, i);
    PutVarint(blob, byClass[i]);
  }
  return blob;
}

// Packs each count with its incomplete flag into one number: the count doubled, plus 1 when it is
// incomplete. A count of 3 at index 1 is written as 1 6, or as 1 7 when incomplete.
std::string EncodeCounts(const ReportRow& row) {
  std::string blob;
  for (size_t i = 0; i < row.subtreeByCount.size(); ++i) {
    // countIncomplete may be shorter than subtreeByCount; a count without a flag is taken as
    // complete.
    bool incomplete = i < row.countIncomplete.size() && row.countIncomplete[i];
    // An incomplete zero is still written, as the value 1: left out, it would look the same as a
    // count that is really zero.
    if (row.subtreeByCount[i] == 0 && !incomplete) continue;
    PutVarint(blob, i);
    PutVarint(blob, row.subtreeByCount[i] * 2 + (incomplete ? 1 : 0));
  }
  return blob;
}

// Binds `blob` to parameter `at`, NULL when it is empty.
void BindBlob(sqlite3_stmt* stmt, int at, const std::string& blob) {
  if (blob.empty()) {
    sqlite3_bind_null(stmt, at);
  } else {
    // SQLITE_STATIC makes no copy, so the caller's string must stay alive and unchanged until the
    // statement has been stepped. Save keeps its strings outside the row loop for this.
    sqlite3_bind_blob(stmt, at, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  }
}

// The entries `order` names (indexes into report.entries) as one blob: a varint count, then per
// entry its 16 identity bytes, its row and class as varints, and its RDN as the length of what it
// shares with the previous RDN and the rest (RDNs tend to share their attribute type and much of
// their value).
std::string EncodeEntries(const SubtreeReport& report, const uint32_t* order, size_t n) {
  std::string blob;
  // A guess at the size, to avoid repeated growth: 16 bytes of identity and about 12 for the
  // numbers and the rest of the RDN.
  blob.reserve(n * 28);
  PutVarint(blob, n);
  // Starts empty for every blob, so the first entry shares 0 bytes and carries its whole RDN. Each
  // blob can therefore be decoded without the one before it.
  std::string_view previous;
  for (size_t i = 0; i < n; ++i) {
    // The entries come in the order of their identities, so from all over a million: each and
    // its RDN are asked for ahead, or every one waits for memory twice.
    if (i + 16 < n) __builtin_prefetch(&report.entries[order[i + 16]]);
    // Finding the address of the name means reading the entry itself, so this looks 8 ahead, at an
    // entry the line above asked for 8 rounds earlier.
    if (i + 8 < n) __builtin_prefetch(report.entryNames.data() + report.entries[order[i + 8]].nameAt);
    const TallyEntry& e = report.entries[order[i]];
    blob.append(reinterpret_cast<const char*>(e.id.bytes.data()), e.id.bytes.size());
    PutVarint(blob, e.container);
    PutVarint(blob, e.cls);
    std::string_view name = report.EntryName(e);
    size_t shared = 0;
    // After "cn=anders", "cn=anna" shares the 5 bytes "cn=an" and is written as 5, 2, "na". Bytes
    // are compared, not characters, so the cut may fall inside a multi-byte character; the rest
    // means something only once joined to the shared part.
    while (shared < name.size() && shared < previous.size() && name[shared] == previous[shared]) {
      ++shared;
    }
    PutVarint(blob, shared);
    PutVarint(blob, name.size() - shared);
    blob.append(name.substr(shared));
    previous = name;
  }
  return blob;
}

// The report's entries in the order of their identities: spread by their first two bytes into
// 65,536 runs (one pass to count, one to place), each run then sorted by its first eight bytes
// (as one number, which keeps the bytes' order) and, where those tie, by the rest. Identities are
// spread evenly, so the runs are short: a million entries sort in a fraction of a full sort's
// time.
std::vector<uint32_t> ByIdentity(const std::vector<TallyEntry>& entries) {
  // Carries the first eight bytes beside the index, so that most comparisons need not reach into
  // the entries, which lie scattered in memory. The index has 32 bits, which limits how many
  // entries a report may have here.
  struct Key {
    uint64_t high = 0;
    uint32_t index = 0;
  };
  auto highOf = [&](size_t i) {
    uint64_t high = 0;
    // The first byte ends up highest, so comparing two numbers gives the same answer as comparing
    // the bytes from the left.
    for (size_t b = 0; b < 8; ++b) high = high << 8 | entries[i].id.bytes[b];
    return high;
  };
  // One slot more than there are runs: run r is counted in slot r + 1, so that after the running
  // sum start[r] is where run r begins and start[r + 1] where it ends. An identity beginning 01 02
  // belongs to run 258 and is counted in slot 259.
  std::vector<uint32_t> start(65536 + 1, 0);
  for (const TallyEntry& e : entries) ++start[(e.id.bytes[0] << 8 | e.id.bytes[1]) + 1];
  for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<Key> keys(entries.size());
  // The next free place in each run. It is a copy because placing moves it forward, while the sort
  // below still needs the untouched bounds in `start`.
  std::vector<uint32_t> at(start.begin(), start.end() - 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    keys[at[entries[i].id.bytes[0] << 8 | entries[i].id.bytes[1]]++] =
        Key{highOf(i), static_cast<uint32_t>(i)};
  }
  for (size_t r = 0; r + 1 < start.size(); ++r) {
    std::sort(keys.begin() + start[r], keys.begin() + start[r + 1],
              [&](const Key& a, const Key& b) {
                // Identities that are equal throughout may come out in either order, since
                // std::sort does not keep the order of equals.
                if (a.high != b.high) return a.high < b.high;
                return entries[a.index].id < entries[b.index].id;
              });
  }
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  return order;
}

// Each row's own entry, as a re-count tells a container's entry: the entry of its parent row
// with its name (the first one, where a tree gave two). Empty where there is none.
std::vector<std::string> RowEntries(const SubtreeReport& report) {
  // One string per row, in row order, so Save can index it with the row number. A filled one holds
  // the 16 identity bytes and then the class as a varint.
  std::vector<std::string> out(report.rows.size());
  if (!report.hasEntries) return out;
  // The standard library has no hash for a pair, so the hash of the name is mixed with the
  // parent's row number.
  struct KeyHash {
    size_t operator()(const std::pair<uint32_t, std::string_view>& k) const {
      return std::hash<std::string_view>()(k.second) * 31 + k.first;
    }
  };
  // The keys are views of the names in report.rows, so the report must not change while this map
  // is in use.
  std::unordered_map<std::pair<uint32_t, std::string_view>, uint32_t, KeyHash> named;
  // Marks the rows that have child rows. Entries elsewhere cannot be a container's own entry, and
  // this test spares them the hash lookup, which matters with a million entries.
  std::vector<bool> parent(report.rows.size(), false);
  // Row 0 is the top: its parent is not in the report, so no entry is looked for and its string
  // stays empty.
  for (size_t i = 1; i < report.rows.size(); ++i) {
    const ReportRow& r = report.rows[i];
    if (r.parent < 0 || static_cast<size_t>(r.parent) >= report.rows.size()) continue;
    // emplace does not replace: if two rows have the same parent and name, the first keeps the
    // place and the second gets no entry.
    named.emplace(std::make_pair(static_cast<uint32_t>(r.parent), std::string_view(r.name)),
                  static_cast<uint32_t>(i));
    parent[static_cast<size_t>(r.parent)] = true;
  }
  for (const TallyEntry& e : report.entries) {
    if (e.container >= parent.size() || !parent[e.container]) continue;
    auto it = named.find({e.container, report.EntryName(e)});
    // A string already filled is left alone, which is what makes the first matching entry win. The
    // name must match byte for byte, letter case included.
    if (it == named.end() || !out[it->second].empty()) continue;
    std::string& blob = out[it->second];
    blob.assign(reinterpret_cast<const char*>(e.id.bytes.data()), e.id.bytes.size());
    PutVarint(blob, e.cls);
  }
  return out;
}

}  // namespace

// Writes the snapshot row first, since its rowid ties all the other rows to it, then classes,
// counts, rows and entries, all in one transaction. Any failure returns before Commit. `id` is set
// only after a successful commit, so on failure the caller's value is untouched.
HistoryResult HistoryStore::Save(const SubtreeReport& report, const SnapshotInfo& info,
                                 int64_t& id, const SaveProgress& progress) {
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  if (report.rows.empty()) return {HistoryStatus::kFailed, path_ + ": an empty report is not kept"};
  if (HistoryResult r = CheckWhole(); !r.Ok()) return r;
  // True when the entries are to be found by identity later, which takes both entries and a feed
  // state. It decides three things below: whether rows carry their own entry, in what order and
  // size the entry blobs are written, and whether keys are written for them.
  const bool byIdentity = report.hasEntries && !report.feedState.empty();
  SetCacheKib(db_.get(), kSavingCacheKib);
  // Puts the reading cache size back on every way out, the early returns included. It is declared
  // before the transaction, and locals are destroyed in reverse order, so the transaction has
  // ended by the time the size changes.
  struct ReadingCacheAgain {
    sqlite3* db;
    ~ReadingCacheAgain() { SetCacheKib(db, kReadingCacheKib); }
  } readingAgain{db_.get()};
  sqlite3* db = db_.get();
  // The statement goes to its owner before the result is looked at. On an error SQLite leaves
  // `raw` null, so there is nothing to free.
  auto prepare = [&](const char* sql, Statement& stmt) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    stmt.reset(raw);
    return rc;
  };
  // Reads the connection's latest error, so it must be called directly after the call that failed,
  // before another one on the same connection replaces the code.
  auto failed = [&] { return Error(StatusOfCode(sqlite3_errcode(db)), "cannot be written"); };

  Transaction txn(db);
  if (txn.Began() != SQLITE_OK) return failed();
  Statement snap, cls, row, counted;
  if (prepare("INSERT INTO snapshot (time, tree, tree_key, server, container, container_key, "
              "complete, cancelled, status, objects_in_subtree, containers_in_subtree, entries, "
              "entries_complete, feed_state, entries_by_id) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              snap) != SQLITE_OK ||
      prepare("INSERT INTO snapshot_class (snapshot, idx, name) VALUES (?, ?, ?)", cls) !=
          SQLITE_OK ||
      prepare("INSERT INTO snapshot_row (snapshot, idx, parent, name, objects, subtree_objects, "
              "subtree_containers, own_status, incomplete_below, status, classes, counts, entry) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              row) != SQLITE_OK ||
      prepare("INSERT INTO snapshot_count (snapshot, idx, name, filter, failed, status) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              counted) != SQLITE_OK) {
    return failed();
  }
  const ReportRow& top = report.rows[0];
  // Named variables rather than temporaries: they are bound with SQLITE_STATIC and must still
  // exist when the statement is stepped.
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
  // NULL says that no entries were kept, which is different from 0, a report that kept its entries
  // and had none.
  if (report.hasEntries) {
    sqlite3_bind_int64(s, 12, static_cast<int64_t>(report.entries.size()));
  } else {
    sqlite3_bind_null(s, 12);
  }
  // The condition is the whole of what stands before the question mark. A report that kept no
  // entries is stored as 1, since nothing is missing from a list that was not asked for.
  sqlite3_bind_int(s, 13, !report.hasEntries || report.entriesComplete ? 1 : 0);
  if (report.hasEntries && !report.feedState.empty()) {
    sqlite3_bind_text(s, 14, report.feedState.data(), static_cast<int>(report.feedState.size()),
                      SQLITE_STATIC);
  } else {
    sqlite3_bind_null(s, 14);
  }
  sqlite3_bind_int(s, 15, byIdentity ? 1 : 0);
  if (sqlite3_step(s) != SQLITE_DONE) return failed();
  // Must be read before the inserts that follow, which can change the connection's last rowid.
  const int64_t saved = sqlite3_last_insert_rowid(db);

  for (size_t i = 0; i < report.classes.size(); ++i) {
    sqlite3_stmt* c = cls.get();
    sqlite3_bind_int64(c, 1, saved);
    sqlite3_bind_int64(c, 2, static_cast<int64_t>(i));
    sqlite3_bind_text(c, 3, report.classes[i].data(), static_cast<int>(report.classes[i].size()),
                      SQLITE_STATIC);
    if (sqlite3_step(c) != SQLITE_DONE) return failed();
    // A stepped statement must be reset before it can take new values; binding without it fails
    // with SQLITE_MISUSE.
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
  std::string blob, countBlob;
  // Without byIdentity this is a vector of empty strings, so the loop can index it either way and
  // BindBlob stores NULL.
  const std::vector<std::string> rowEntries =
      byIdentity ? RowEntries(report) : std::vector<std::string>(report.rows.size());
  for (size_t i = 0; i < report.rows.size(); ++i) {
    const ReportRow& r = report.rows[i];
    sqlite3_stmt* w = row.get();
    blob = EncodeClasses(r.subtreeByClass);
    countBlob = EncodeCounts(r);
    BindBlob(w, 12, countBlob);
    BindBlob(w, 13, rowEntries[i]);
    sqlite3_bind_int64(w, 1, saved);
    sqlite3_bind_int64(w, 2, static_cast<int64_t>(i));
    sqlite3_bind_int64(w, 3, r.parent);
    sqlite3_bind_text(w, 4, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(w, 5, static_cast<int64_t>(r.objects));
    sqlite3_bind_int64(w, 6, static_cast<int64_t>(r.subtreeObjects));
    sqlite3_bind_int64(w, 7, static_cast<int64_t>(r.subtreeContainers));
    sqlite3_bind_int64(w, 8, r.ownStatus);
    sqlite3_bind_int64(w, 9, r.incompleteBelow);
    if (r.status.empty()) {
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
    // Progress is one running number over rows and entries together: rows are reported here as
    // they are written, and the entries below go on from report.rows.size().
    if (progress && (i + 1) % kProgressEvery == 0) progress(i + 1);
  }
  if (report.hasEntries && !report.entries.empty()) {
    Statement chunk, key;
    if (prepare("INSERT INTO snapshot_entries (snapshot, chunk, data) VALUES (?, ?, ?)", chunk) !=
            SQLITE_OK ||
        prepare("INSERT INTO snapshot_entry_key (snapshot, chunk, first) VALUES (?, ?, ?)", key) !=
            SQLITE_OK) {
      return failed();
    }
    // Only a snapshot a re-count may start from is looked up by identity: the others keep their
    // entries in the order counted, in large blobs, which is cheapest to write.
    std::vector<uint32_t> order;
    if (byIdentity) {
      order = ByIdentity(report.entries);
    } else {
      order.resize(report.entries.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    }
    const size_t perBlob = byIdentity ? kEntriesPerKeyedBlob : kEntriesPerBlob;
    // `n` numbers the blobs from 0 and the last may be short: with 2,500 entries and 1,000 to a
    // blob, they would cover 0 to 1,000, 1,000 to 2,000 and 2,000 to 2,500.
    for (size_t from = 0, n = 0; from < order.size(); from += perBlob, ++n) {
      size_t to = std::min(order.size(), from + perBlob);
      blob = EncodeEntries(report, order.data() + from, to - from);
      sqlite3_stmt* c = chunk.get();
      sqlite3_bind_int64(c, 1, saved);
      sqlite3_bind_int64(c, 2, static_cast<int64_t>(n));
      sqlite3_bind_blob(c, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      if (sqlite3_step(c) != SQLITE_DONE) return failed();
      sqlite3_reset(c);
      if (byIdentity) {
        // As the entries are sorted, the first identity of each blob is enough to tell which blob
        // an identity would be in, without decoding the others.
        const EntryIdentity& first = report.entries[order[from]].id;
        sqlite3_stmt* k = key.get();
        sqlite3_bind_int64(k, 1, saved);
        sqlite3_bind_int64(k, 2, static_cast<int64_t>(n));
        sqlite3_bind_blob(k, 3, first.bytes.data(), static_cast<int>(first.bytes.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(k) != SQLITE_DONE) return failed();
        sqlite3_reset(k);
      }
      // Reported on every 64th blob, starting with the first, and once more at the end, so the
      // last call gives the total of rows and entries.
      if (progress && (n % 64 == 0 || to == order.size())) progress(report.rows.size() + to);
    }
  }
  if (txn.Commit() != SQLITE_OK) return failed();
  id = saved;
  return {};
}

// Opens no transaction itself: Remove and Keep do so around it, and a failure half way is theirs
// to leave uncommitted. The snapshot table comes last, and Remove depends on that order. An empty
// list deletes nothing and succeeds.
HistoryResult HistoryStore::DeleteSnapshots(const std::vector<int64_t>& ids) {
  for (const char* sql : {"DELETE FROM snapshot_entries WHERE snapshot = ?1",
                          "DELETE FROM snapshot_entry_key WHERE snapshot = ?1",
                          "DELETE FROM snapshot_row WHERE snapshot = ?1",
                          "DELETE FROM snapshot_class WHERE snapshot = ?1",
                          "DELETE FROM snapshot_count WHERE snapshot = ?1",
                          "DELETE FROM snapshot WHERE id = ?1"}) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
    Statement stmt(raw);
    if (rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be written");
    // The ids are the inner loop so that each statement is compiled once, however many snapshots
    // go.
    for (int64_t id : ids) {
      sqlite3_bind_int64(raw, 1, id);
      if ((rc = sqlite3_step(raw)) != SQLITE_DONE) {
        return Error(StatusOfCode(rc), "cannot be written");
      }
      sqlite3_reset(raw);
    }
  }
  return {};
}

HistoryResult HistoryStore::Remove(int64_t id) {
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  if (HistoryResult r = CheckWhole(); !r.Ok()) return r;
  Transaction txn(db_.get());
  if (txn.Began() != SQLITE_OK) return Error(StatusOfCode(txn.Began()), "cannot be written");
  if (HistoryResult r = DeleteSnapshots({id}); !r.Ok()) return r;
  // sqlite3_changes counts the rows of the latest finished DELETE, here the one on the snapshot
  // table, so 0 means no snapshot had this id. If another table came last in DeleteSnapshots, this
  // would test the wrong thing.
  if (sqlite3_changes(db_.get()) == 0) {
    return {HistoryStatus::kNoSuchSnapshot, "no snapshot " + std::to_string(id) + " in " + path_};
  }
  if (int rc = txn.Commit(); rc != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be written");
  return {};
}

HistoryResult HistoryStore::Keep(std::string_view tree, std::string_view container,
                                 uint32_t lastN, uint32_t newerThanDays, int64_t now,
                                 uint64_t& removed) {
  // Cleared first and set only after the commit, so a failed call reports 0.
  removed = 0;
  if (db_ == nullptr) return {HistoryStatus::kUnusable, path_ + ": not open"};
  // With both rules off, the condition in the query below would hold for every snapshot and select
  // them all.
  if (lastN == 0 && newerThanDays == 0) {
    return {HistoryStatus::kFailed, "retention without a rule would remove every snapshot"};
  }
  if (HistoryResult r = CheckWhole(); !r.Ok()) return r;
  Transaction txn(db_.get());
  if (txn.Began() != SQLITE_OK) return Error(StatusOfCode(txn.Began()), "cannot be written");
  // Rank by id within each container's series: the newest is the last saved, whatever its time.
  sqlite3_stmt* raw = nullptr;
  // Selects what neither rule keeps; one rule is enough to keep a snapshot. With ids 1 to 5 in a
  // series and lastN 2, ids 5 and 4 rank 1 and 2 and stay, and 1 to 3 go, unless the rule on days
  // saves one. A limit of 0 switches its rule off. An empty container means every container of the
  // tree, each ranked on its own.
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
  // Widened to 64 bits before multiplying, as the seconds pass 32 bits from 49,711 days on. For 30
  // days the limit is `now` less 2,592,000, and a snapshot exactly that old is not kept by this
  // rule.
  sqlite3_bind_int64(raw, 5, now - int64_t{newerThanDays} * 86400);
  std::vector<int64_t> ids;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(raw, 0));
  if (rc != SQLITE_DONE) return Error(StatusOfCode(rc), "cannot be read");
  // The query is finished and freed before anything is deleted, so it never reads the table while
  // rows are being taken out of it.
  stmt.reset();
  if (HistoryResult r = DeleteSnapshots(ids); !r.Ok()) return r;
  if ((rc = txn.Commit()) != SQLITE_OK) return Error(StatusOfCode(rc), "cannot be written");
  removed = ids.size();
  return {};
}

}  // namespace qm
