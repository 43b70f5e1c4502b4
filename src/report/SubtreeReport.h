// The subtree report: a subtree tally turned into what the report window shows and what its
// export and quillmere-count write. Per container, in depth-first order (siblings by name): the
// objects directly in it, and at any depth below it the objects, the containers and the objects of
// each class. A container that could not be read whole makes every total that includes it
// incomplete, and says why in its status. No Qt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ClientStatus.h"
#include "SubtreeTally.h"

namespace qm {

struct ReportRow {
  std::string name;       // its RDN; the top: its full dotted name
  std::string container;  // its full dotted name, as the window writes it
  uint32_t depth = 0;     // 0 for the top
  int32_t parent = -1;    // row index; -1 for the top
  std::vector<uint32_t> children;  // row indexes, in the report's order
  uint64_t objects = 0;            // directly in it
  uint64_t subtreeObjects = 0;     // at any depth below it
  uint64_t subtreeContainers = 0;  // at any depth below it
  std::vector<uint64_t> subtreeByClass;  // per class of the report, at any depth below it
  // Per named count of the report, the entries at any depth below it that match its filter; and
  // per count, whether that number is short of the truth (its column failed, a container below
  // was not read whole, or a count came out above the entries there: the tree changed between
  // the searches). A count whose column failed has no number: it is never shown as one.
  std::vector<uint64_t> subtreeByCount;
  std::vector<bool> countIncomplete;
  DirStatus ownStatus = kOk;       // why what lies directly in it could not all be read
  uint32_t incompleteBelow = 0;    // containers not read whole, itself included
  std::string status;              // empty when complete, else why not
  bool Complete() const { return incompleteBelow == 0; }
};

// A named count's column: its name and filter, and empty `status` when it was counted whole, else
// why not (the server's reason passes SafeText).
struct ReportCount {
  std::string name;
  std::string filter;
  // No number at all: the server refused the filter, a limit cut its search, or the tree could
  // not evaluate it. A column is counted whole or shows nothing.
  bool failed = false;
  std::string status;
};

struct SubtreeReport {
  std::vector<std::string> classes;  // every class found, sorted by name
  std::vector<ReportCount> counts;   // the named counts, in the order asked
  std::vector<ReportRow> rows;       // depth first; rows[0] is the top
  bool cancelled = false;            // stopped before the end: a part only
  // Only when the tally kept entries: each one, its container a row index and its class an index
  // into `classes`, its RDN in entryNames. entriesComplete is false when some were not kept.
  bool hasEntries = false;
  bool entriesComplete = true;
  std::vector<TallyEntry> entries;
  std::string entryNames;
  std::string_view EntryName(const TallyEntry& entry) const {
    return std::string_view(entryNames).substr(entry.nameAt, entry.nameSize);
  }
  // Every container read whole, and every named count counted whole.
  bool Complete() const;
  // Where a later re-count may start (the tally's feedState), and how this one was counted: only
  // what changed since a base, or in full (and, when a re-count was asked for, why in full).
  std::string feedState;
  bool incremental = false;
  std::string fullReason;
};

SubtreeReport BuildReport(const SubtreeTally& tally, bool cancelled);
// The same, taking the tally's entries rather than copying them (a million entries are tens of
// megabytes); the tally is left without them.
SubtreeReport BuildReport(SubtreeTally&& tally, bool cancelled);

// The tally a report was built from, as far as a re-count needs it (TallyRequest::since): its
// containers with their direct counts by class, its entries and feed state; taken from the
// report, which is left without its entries. Entries that do not add up to their rows' counts
// leave the tally's entries incomplete.
SubtreeTally TallyFromReport(SubtreeReport&& report);
// The same without the entries, from the rows alone (a report loaded without them): each
// container's own entries by class are what lies below it less what lies below its children.
// Rows that do not add up leave the tally's entries incomplete.
SubtreeTally TallyFromRows(const SubtreeReport& report);
// What a report writes for a row's named count `c`: the number, or "" when its column failed (no
// number is known); CountCellComplete says whether the number is whole.
std::string CountCell(const SubtreeReport& report, const ReportRow& row, size_t c);
bool CountCellComplete(const SubtreeReport& report, const ReportRow& row, size_t c);

// A row's full dotted name, from its parent row's and its own RDN.
std::string ChildContainer(const std::string& parentContainer, const std::string& name);

// Why a container's listing could not be read whole, as a report says it.
std::string IncompleteCause(DirStatus status);

}  // namespace qm
