// quillmere-count's history commands: listing, pruning and removing snapshots, saving a count,
// and comparing a count or a snapshot with an earlier snapshot. Each returns the exit status it
// ends with and says on standard error what went wrong; names shown pass SafeText.
#pragma once

#include <string>

#include "CountOptions.h"
#include "HistoryStore.h"
#include "SubtreeReport.h"

namespace qm::count {

int ListHistory(const std::string& tree, const Options& options);
int PruneHistory(const std::string& tree, const Options& options);
int RemoveSnapshot(int64_t id);

// The snapshot a count will be compared with, loaded before the count (which then may be saved
// without becoming its own "latest").
struct Reference {
  HistoryStore store;
  SnapshotSummary summary;
  SubtreeReport report;
};
int LoadReference(const std::string& tree, const std::string& container, const Options& options,
                  Reference& out);

// The snapshot a re-count starts from (--since REF), found as LoadReference finds one: its
// summary, with the feed state, in `out`; ReadBase then reads the rest, which may take a while.
int FindBase(const std::string& tree, const std::string& container, const std::string& ref,
             Reference& out);
// Where `rowsOnly` and the snapshot can be looked up by identity, only its rows: the re-count then
// looks up in it the entries its feed names (or reads them all, where its server's feed needs
// them), and a look-up that fails sets `lateStatus` to the status to exit with. Else the whole
// snapshot. `base` is left without its report.
int ReadBase(Reference& base, bool rowsOnly, SubtreeTally& out, int& lateStatus);

// Prints the comparison of `after` with the reference (the changed entries with --changes) in
// the options' format. `afterId` is 0 for a count made now.
int PrintComparison(const Reference& before, const SubtreeReport& after, int64_t afterId,
                    int64_t afterTime, const Options& options);

// --compare REF --to REF2: two snapshots of the tree's container, no count.
int CompareSnapshots(const std::string& tree, const std::string& container, const Options& options);

// `text` on standard output, or in the file --output names, replaced in one step; false (with
// why on standard error, naming `what`) when it could not be written whole.
bool WriteOut(const std::string& text, const Options& options, const char* what);

// Keeps `report` in the history (`store` is opened when it is not), then applies --keep.
int SaveSnapshot(HistoryStore& store, const SubtreeReport& report, const SnapshotInfo& info,
                 const Options& options);

}  // namespace qm::count
