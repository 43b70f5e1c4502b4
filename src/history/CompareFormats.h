// A comparison of two reports as text for files and pipes, in the report's own formats: CSV and
// JSON carry every column of the newer side's report, then what the older side had and the
// difference; the text form is the report's indented tree with each total's change beside it.
// The changed entries are a CSV of their own. No Qt.
#pragma once

#include <cstdint>
#include <string>

#include "SnapshotCompare.h"

namespace qm {

// What a side of the comparison was: a snapshot (its id and when it was counted) or a count made
// now (id 0).
struct CompareSide {
  int64_t id = 0;
  int64_t time = 0;  // UTC seconds
};

// A row's status column: "added", "removed" or empty, then what made a side incomplete
// ("removed; after: partial: cancelled").
std::string ComparedStatus(const ComparedRow& row);

// Columns: container, depth, objects, objects_in_subtree, containers_in_subtree, status,
// class:NAME per class (the newer side's counts), then before:objects, before:objects_in_subtree,
// delta:objects, delta:objects_in_subtree and delta:class:NAME per class.
std::string ComparisonCsv(const ReportComparison& comparison);
std::string ComparisonJson(const ReportComparison& comparison, const CompareSide& before,
                           const CompareSide& after);
std::string ComparisonText(const ReportComparison& comparison);

// Columns: change (added, removed, moved, renamed), entry, class, from, to, status. Names are in
// the dotted form; from and to are the entry's full names before and after.
std::string ChangesCsv(const EntryChanges& changes);

}  // namespace qm
