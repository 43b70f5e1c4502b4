// How a subtree changed between two reports (two snapshots, or a snapshot and a count made now):
// per container the counts on each side and their difference, containers found on one side only,
// and, where both sides kept their entries, which entries came, went, moved or were renamed. An
// entry is followed by its identity, so a move is one change, not a removal and an addition. A
// side that was not read whole says so on every row it touches: its numbers, and what it lacks,
// are not to be trusted as a change. No Qt; works on reports in memory, whatever their source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SubtreeReport.h"

namespace qm {

// One count on both sides. A side without the row counts 0.
struct CountPair {
  uint64_t before = 0;
  uint64_t after = 0;
  int64_t Delta() const { return static_cast<int64_t>(after) - static_cast<int64_t>(before); }
};

struct ComparedRow {
  std::string container;           // its full dotted name, as the newer side spells it
  std::string name;                // its RDN; the top: its full dotted name
  uint32_t depth = 0;              // 0 for the top
  int32_t beforeRow = -1;          // its row in `before`; -1 when it is new
  int32_t afterRow = -1;           // its row in `after`; -1 when it is gone
  std::string status;              // "added" (after only), "removed" (before only) or ""
  CountPair objects;               // directly in it
  CountPair objectsInSubtree;      // at any depth below it
  CountPair containersInSubtree;   // at any depth below it
  std::vector<CountPair> byClass;  // per class of the comparison, at any depth below it
  // Whether each side is whole where this row is concerned: false when that side's report is
  // incomplete or cancelled (a row missing there may only be unread), or this row is not
  // complete in it.
  bool beforeComplete = true;
  bool afterComplete = true;
  std::string incomplete;  // empty, or which side is not whole and why ("before: …; after: …")
};

struct ReportComparison {
  std::vector<std::string> classes;  // the classes of either side, sorted by name
  // Depth first over the containers of either side (siblings by name); rows[0] is the top.
  std::vector<ComparedRow> rows;
  bool beforeComplete = true;  // the report as a whole, not cancelled
  bool afterComplete = true;
};

// Matches the rows of two reports by container name, without regard to letter case (as names
// match), and classes the same way.
ReportComparison CompareReports(const SubtreeReport& before, const SubtreeReport& after);

enum class EntryChangeKind { kAdded, kRemoved, kMoved, kRenamed };
const char* EntryChangeName(EntryChangeKind kind);  // "added", "removed", "moved", "renamed"

struct EntryChange {
  EntryChangeKind kind = EntryChangeKind::kAdded;
  std::string entry;          // its full dotted name after (before, when removed)
  std::string objectClass;    // its class after (before, when removed)
  std::string from;           // its full dotted name before; empty when added
  std::string to;             // its full dotted name after; empty when removed
  std::string fromContainer;  // the container it was in; empty when added
  std::string toContainer;    // the container it is in; empty when removed
  std::string incomplete;     // empty, or which side was not read whole
};

struct EntryChanges {
  // False when a side kept no entries: `why` says which, and there are no changes.
  bool comparable = false;
  std::string why;
  bool beforeComplete = true;  // that side was read whole and kept every entry
  bool afterComplete = true;
  // Sorted by the entry's name (letter case folded), then by kind. An entry moved into another
  // container and renamed at once is "moved".
  std::vector<EntryChange> changes;
};

// Matches the entries of two reports by identity. An entry whose container or RDN changed only in
// letter case has not changed. When a side is incomplete, every change carries its `incomplete`.
EntryChanges CompareEntries(const SubtreeReport& before, const SubtreeReport& after);

}  // namespace qm
