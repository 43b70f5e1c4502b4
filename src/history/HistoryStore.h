// The history of counts: subtree reports kept as snapshots in one SQLite file of the user's, so
// that a later run can list them, load one back and see how a subtree changed. A snapshot keeps
// per container what the report shows (its counts, its classes, its status), so it costs in
// proportion to the containers; only when asked, it keeps each entry's identity, RDN, class and
// container too, packed to a few tens of bytes an entry. No Qt; nothing is printed and no thread started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SubtreeReport.h"

struct sqlite3;

namespace qm {

enum class HistoryStatus {
  kOk,
  kUnusable,        // the file or its folder cannot be created, opened or written
  kNotAStore,       // not an SQLite file, or one that holds something else
  kDamaged,         // an SQLite file that fails its check
  kNewer,           // written by a later version of the program, with a schema this one lacks
  kNoSuchSnapshot,  // no snapshot of that id, or none that a reference names
  kBusy,            // another process held the store for longer than a save may wait
  kFailed,          // anything else SQLite refused
};

// A call's outcome. `message` says "path: what is wrong" (or, for kNoSuchSnapshot, which id);
// it is empty on success.
struct HistoryResult {
  HistoryStatus status = HistoryStatus::kOk;
  std::string message;
  bool Ok() const { return status == HistoryStatus::kOk; }
};

// What a report does not say about itself.
struct SnapshotInfo {
  int64_t time = 0;        // when it was counted: UTC seconds since the epoch
  std::string tree;        // as the client names it
  std::string server;      // the tree's server URL (kCtxServer); empty for an LDIF tree
  std::string container;   // the dotted name that was counted
};

// One snapshot as a list shows it.
struct SnapshotSummary {
  int64_t id = 0;
  SnapshotInfo info;
  bool complete = false;
  bool cancelled = false;
  std::string status;                // the top row's status: empty when complete
  uint64_t objectsInSubtree = 0;     // the top row's
  uint64_t containersInSubtree = 0;  // the top row's
  bool hasEntries = false;           // it kept its entries
  uint64_t entries = 0;              // how many
  bool entriesComplete = true;       // false when some could not be kept
  std::string feedState;             // where a re-count from it may start; empty: none
  // Its entries can be looked up by identity (FindEntries) without reading them all: saved by
  // this version, not an older one.
  bool entriesById = false;
};

// Called now and then during a save with the rows written so far.
using SaveProgress = std::function<void(uint64_t rows)>;

// One open store. Every call works on the file itself, so several processes may share it: a save
// waits for another one to end instead of failing, and a snapshot is whole or absent, whatever
// happens to the process that writes it.
//
// Order: ids grow with every save and are never given again, even after a removal, so "newest"
// means the highest id. Times are only shown and used for retention by age: a clock set back
// does not change which snapshot is newest.
class HistoryStore {
 public:
  HistoryStore();
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens the store at `path`, creating it (and its folder, readable by its owner alone) when it
  // does not exist; a folder others can write to is refused. A file that is not SQLite, fails
  // SQLite's quick check, holds something other than a history, or carries a newer schema is
  // refused and left exactly as it was. An older schema is brought up to date. The entries'
  // blobs are checked as they are read, and with the whole file before the first write: a save,
  // a removal or retention into a damaged file fails as kDamaged and leaves it as it was.
  HistoryResult Open(const std::string& path);
  const std::string& Path() const { return path_; }

  // Keeps `report` as a new snapshot, in one transaction; `id` receives its id. A report that is
  // incomplete or cancelled is kept as such, with every row's status; its entries are kept when
  // it has them (report.hasEntries). `progress` counts rows, then entries.
  HistoryResult Save(const SubtreeReport& report, const SnapshotInfo& info, int64_t& id,
                     const SaveProgress& progress = {});
  // The snapshots of `tree` (letter case and "_" fill do not matter), of one container when
  // `container` is not empty (letter case and a leading "." do not matter), newest first.
  HistoryResult List(std::string_view tree, std::string_view container,
                     std::vector<SnapshotSummary>& out);
  // Snapshot `id` as it was saved: its summary and its report's classes and rows, with every
  // field BuildReport fills.
  HistoryResult Load(int64_t id, SnapshotSummary& summary, SubtreeReport& report);
  // Snapshot `id` as Load gives it, without its entries (report.entries stays empty), and per
  // row the identity and class of the row's own entry where the count saw one. For a snapshot
  // of entriesById, as the base of a re-count that looks up only the entries it needs.
  HistoryResult LoadRows(int64_t id, SnapshotSummary& summary, SubtreeReport& report,
                         std::vector<SubtreeTally::NodeEntry>& rowEntries);
  // Those of the entries of snapshot `id` (one of entriesById) whose identities `sorted` names,
  // in ascending order, each with its row and class (its RDN is not read: nameSize 0); an
  // identity the snapshot lacks is left out.
  HistoryResult FindEntries(int64_t id, const std::vector<EntryIdentity>& sorted,
                            std::vector<TallyEntry>& found);
  // Only the summary of snapshot `id`.
  HistoryResult Summary(int64_t id, SnapshotSummary& summary);
  // The snapshot a reference names in the series of `tree` and `container`: "latest" (the last
  // saved), an id (of any series: the caller tells a snapshot of another tree or container
  // apart, by its summary, from one that does not exist), or a UTC date YYYY-MM-DD (the last saved
  // among those counted that day). kNoSuchSnapshot says what was not found; kFailed, a reference
  // of none of these forms.
  HistoryResult Resolve(std::string_view tree, std::string_view container, std::string_view ref,
                        int64_t& id);
  HistoryResult Remove(int64_t id);
  // Retention for `tree`, per container (one container when `container` is not empty): keeps the
  // newest `lastN` snapshots and those taken less than `newerThanDays` days before `now`, and
  // removes the rest, in one transaction. A rule of 0 keeps nothing by itself; with both 0 the
  // call is refused. `removed` receives how many went.
  HistoryResult Keep(std::string_view tree, std::string_view container, uint32_t lastN,
                     uint32_t newerThanDays, int64_t now, uint64_t& removed);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  HistoryResult Error(HistoryStatus status, std::string_view what) const;
  HistoryResult Exec(const char* sql);
  HistoryResult Create();
  HistoryResult OpenFile();
  HistoryResult CheckAndMigrate();
  // Whether the file holds together: at open all but the entries' blobs, and the whole file
  // once before anything is written to it (CheckWhole), so that nothing lands in a damaged one.
  HistoryResult Check(bool whole);
  HistoryResult CheckWhole();
  HistoryResult DeleteSnapshots(const std::vector<int64_t>& ids);
  // Load's part before the entries, within the caller's read transaction.
  HistoryResult ReadRows(int64_t id, SnapshotSummary& summary, SubtreeReport& report,
                         std::vector<SubtreeTally::NodeEntry>* rowEntries);

  std::string path_;
  std::unique_ptr<sqlite3, Closer> db_;
  bool checkedWhole_ = false;
};

// Whether a snapshot of `info` belongs to the series of `tree` and `container`, matched as List
// matches them.
bool SameSeries(const SnapshotInfo& info, std::string_view tree, std::string_view container);

// Where the user's history lives: QUILLMERE_HISTORY, else $XDG_DATA_HOME/quillmere/history.sqlite
// (default ~/.local/share). Empty when neither can be told.
std::string DefaultHistoryPath();

}  // namespace qm
