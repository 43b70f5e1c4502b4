// Totals and statuses of the subtree report from a tally.
#include "SubtreeReport.h"

#include <algorithm>
#include <numeric>

#include "DirNames.h"
#include "SafeText.h"

namespace qm {

namespace {

// Names that fold to the same text are then ordered by their raw bytes, so two different names
// never compare equal and the order doesn't depend on the order they came in.
bool NameBefore(const std::string& a, const std::string& b) {
  std::string fa = FoldCase(a), fb = FoldCase(b);
  return fa != fb ? fa < fb : a < b;
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Shared by a row's own status, the cause named for containers below it and a failed count's
// status, so a stop reads the same in all three.
std::string IncompleteCause(DirStatus status) {
  if (status == kErrCancelled) return "partial: cancelled";
  return StatusText(status);
}

namespace {

// A report's containers as a tally's nodes (without their classes), and what it says of its
// entries and its feed.
SubtreeTally NodesOf(const SubtreeReport& report) {
  SubtreeTally tally;
  tally.classes = report.classes;
  tally.nodes.reserve(report.rows.size());
  for (const ReportRow& row : report.rows) {
    TallyNode node;
    node.name = row.name;
    node.parent = row.parent;
    node.objects = static_cast<uint32_t>(row.objects);
    // The row's own read status, not its status text, which also speaks of the containers below.
    // Build works those out again from the nodes.
    node.status = row.ownStatus;
    tally.nodes.push_back(std::move(node));
  }
  tally.hasEntries = report.hasEntries;
  tally.entriesComplete = report.entriesComplete;
  tally.feedState = report.feedState;
  return tally;
}

}  // namespace

// Node i is row i, so the entries' container and class indexes hold without translation. Only the
// classes per node have to be recounted, from the entries themselves. The report keeps its rows
// but gives up its entries.
SubtreeTally TallyFromReport(SubtreeReport&& report) {
  SubtreeTally tally = NodesOf(report);
  tally.entries = std::move(report.entries);
  tally.entryNames = std::move(report.entryNames);
  report.entries.clear();
  report.entryNames.clear();
  std::vector<uint64_t> held(tally.nodes.size(), 0);
  for (const TallyEntry& e : tally.entries) {
    // Checked before any index is used. The name's end is summed in 64 bits so that it can't wrap
    // round to a small number. One bad entry ends the recount, leaving the nodes' classes partly
    // filled and the flag cleared.
    if (e.container >= tally.nodes.size() || e.cls >= tally.classes.size() ||
        uint64_t{e.nameAt} + e.nameSize > tally.entryNames.size()) {
      tally.entriesComplete = false;
      return tally;
    }
    ++held[e.container];
    auto& byClass = tally.nodes[e.container].byClass;
    auto it = std::find_if(byClass.begin(), byClass.end(),
                           [&](const auto& p) { return p.first == e.cls; });
    if (it == byClass.end()) {
      byClass.emplace_back(e.cls, 1);
    } else {
      ++it->second;
    }
  }
  // A container that says 5 objects but has 4 entries clears the flag; the nodes keep what was
  // counted.
  for (size_t i = 0; i < tally.nodes.size(); ++i) {
    if (held[i] != tally.nodes[i].objects) tally.entriesComplete = false;
  }
  return tally;
}

// For when the entries are not to be used: none are copied, and each container's own classes are
// derived from the subtree totals by subtraction. With 5 and 3 below a row, and children holding 2
// and 1, and 1 and 0, its own are 2 and 2, which must add up to its 4 objects.
SubtreeTally TallyFromRows(const SubtreeReport& report) {
  SubtreeTally tally = NodesOf(report);
  for (size_t i = 0; i < report.rows.size(); ++i) {
    const ReportRow& row = report.rows[i];
    TallyNode& node = tally.nodes[i];
    // Its own by class: what lies below it less what lies below its children.
    std::vector<uint64_t> own = row.subtreeByClass;
    uint64_t sum = 0;
    // Direct children are enough, as their totals already include everything deeper.
    for (uint32_t child : row.children) {
      const std::vector<uint64_t>& below = report.rows.at(child).subtreeByClass;
      for (size_t c = 0; c < own.size() && c < below.size(); ++c) {
        // Tested before subtracting, since an unsigned difference below zero would wrap to a huge
        // count.
        if (below[c] > own[c]) {
          tally.entriesComplete = false;
          return tally;
        }
        own[c] -= below[c];
      }
    }
    for (size_t c = 0; c < own.size(); ++c) {
      if (own[c] == 0) continue;
      if (own[c] > UINT32_MAX) {
        tally.entriesComplete = false;
        return tally;
      }
      node.byClass.emplace_back(static_cast<uint32_t>(c), static_cast<uint32_t>(own[c]));
      sum += own[c];
    }
    // Unlike the early returns above, a wrong sum only clears the flag, and the remaining rows are
    // still split.
    if (sum != row.objects || row.objects > UINT32_MAX) tally.entriesComplete = false;
  }
  return tally;
}

// The child's name goes in front: "a" under "b.c" gives "a.b.c", while under the root it stays
// "a".
std::string ChildContainer(const std::string& parentContainer, const std::string& name) {
  return IsRootName(parentContainer) ? name : name + "." + parentContainer;
}

// The top row alone decides, because Build carries each failure up to it. A report without rows is
// not complete. Cancelling isn't looked at here, so callers that care test it as well.
bool SubtreeReport::Complete() const {
  if (rows.empty() || !rows[0].Complete()) return false;
  for (size_t c = 0; c < counts.size(); ++c) {
    if (!CountCellComplete(*this, rows[0], c)) return false;
  }
  return true;
}

// Empty means there is no number, which differs from "0". A number may still be short of the
// truth; CountCellComplete tells.
std::string CountCell(const SubtreeReport& report, const ReportRow& row, size_t c) {
  if (report.counts[c].failed || c >= row.subtreeByCount.size()) return {};
  return std::to_string(row.subtreeByCount[c]);
}

bool CountCellComplete(const SubtreeReport& report, const ReportRow& row, size_t c) {
  return !report.counts[c].failed && c < row.countIncomplete.size() && !row.countIncomplete[c];
}

namespace {

// The report of `tally`; its entries are taken from `owned` (the tally itself) when given, else
// copied.
SubtreeReport Build(const SubtreeTally& tally, bool cancelled, SubtreeTally* owned) {
  SubtreeReport report;
  report.cancelled = cancelled;
  for (const CountColumn& column : tally.counts) {
    ReportCount count{column.name, column.filter, column.status != kOk, {}};
    if (count.failed) {
      count.status = "not counted: " + IncompleteCause(column.status);
      // ReportText prints this status as it stands, so the cause has to go through SafeText here.
      if (!column.cause.empty()) count.status += " (" + SafeText(column.cause) + ")";
    }
    report.counts.push_back(std::move(count));
  }
  if (tally.nodes.empty()) return report;
  const size_t counts = tally.counts.size();

  // The report's class order, and where each class of the tally goes in it.
  std::vector<uint32_t> order(tally.classes.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return NameBefore(tally.classes[a], tally.classes[b]);
  });
  // The inverse of the sorted order: classes user, computer, group give order 1, 2, 0 and column
  // 2, 0, 1, so user's counts go to position 2.
  std::vector<uint32_t> column(tally.classes.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    report.classes.push_back(tally.classes[order[i]]);
    column[order[i]] = i;
  }

  // Children of each node, by name.
  const size_t n = tally.nodes.size();
  std::vector<std::vector<uint32_t>> below(n);
  // Node 0 is the top and is skipped; every other node must name a valid parent, which is used as
  // an index unchecked.
  for (uint32_t i = 1; i < n; ++i) below[tally.nodes[i].parent].push_back(i);
  for (auto& kids : below) {
    std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
      return NameBefore(tally.nodes[a].name, tally.nodes[b].name);
    });
  }

  // Rows in depth-first order.
  report.rows.reserve(n);
  std::vector<uint32_t> rowOf(n);
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    uint32_t node = stack.back();
    stack.pop_back();
    const TallyNode& t = tally.nodes[node];
    ReportRow row;
    row.name = t.name;
    if (t.parent < 0) {
      row.container = t.name;
    } else {
      // A node is stacked only once its parent has its row, so the parent's row number and full
      // container name are known here.
      const ReportRow& parent = report.rows[rowOf[t.parent]];
      row.parent = static_cast<int32_t>(rowOf[t.parent]);
      row.depth = parent.depth + 1;
      row.container = ChildContainer(parent.container, t.name);
    }
    row.objects = t.objects;
    row.subtreeObjects = t.objects;
    row.subtreeByClass.assign(report.classes.size(), 0);
    for (const auto& [cls, count] : t.byClass) row.subtreeByClass[column[cls]] += count;
    row.subtreeByCount.assign(counts, 0);
    // A container not read whole makes all its counts incomplete from the start, whatever the
    // matches say.
    row.countIncomplete.assign(counts, t.status != kOk);
    for (const auto& [c, n] : t.byCount) {
      if (c >= counts) continue;
      row.subtreeByCount[c] += n;
      // More matches than entries: the tree changed between the two searches.
      if (n > t.objects) row.countIncomplete[c] = true;
    }
    row.ownStatus = t.status;
    // Counts the row itself too; the status step below takes it off again.
    row.incompleteBelow = t.status == kOk ? 0 : 1;
    rowOf[node] = static_cast<uint32_t>(report.rows.size());
    if (row.parent >= 0) report.rows[row.parent].children.push_back(rowOf[node]);
    report.rows.push_back(std::move(row));
    // Pushed last name first, so that the first name is popped next and its whole subtree is
    // written before its sibling's.
    for (auto it = below[node].rbegin(); it != below[node].rend(); ++it) stack.push_back(*it);
  }

  // Totals upwards: a row comes after its parent, so backwards each row is whole when added.
  // The first cause met below a row is kept to name it.
  std::vector<DirStatus> firstBelow(report.rows.size(), kOk);
  // Runs from the last row down to row 1; row 0 has no parent to add to.
  for (size_t i = report.rows.size(); i-- > 1;) {
    ReportRow& row = report.rows[i];
    ReportRow& parent = report.rows[row.parent];
    parent.subtreeObjects += row.subtreeObjects;
    parent.subtreeContainers += row.subtreeContainers + 1;
    for (size_t c = 0; c < row.subtreeByClass.size(); ++c) {
      parent.subtreeByClass[c] += row.subtreeByClass[c];
    }
    for (size_t c = 0; c < counts; ++c) {
      parent.subtreeByCount[c] += row.subtreeByCount[c];
      if (row.countIncomplete[c]) parent.countIncomplete[c] = true;
    }
    parent.incompleteBelow += row.incompleteBelow;
    // A row's own failure goes before one below it. Since siblings are met in reverse, a later
    // write overwrites an earlier one and the parent ends with the cause from its first failing
    // child in report order.
    DirStatus cause = row.ownStatus != kOk ? row.ownStatus : firstBelow[i];
    if (cause != kOk) firstBelow[row.parent] = cause;
  }
  for (size_t i = 0; i < report.rows.size(); ++i) {
    ReportRow& row = report.rows[i];
    // A count above the entries it was counted among (directly in a container; sums of such
    // counts cannot be above otherwise): the tree changed between the searches. Said in the
    // status of a row that is otherwise whole; an incomplete row's counts are incomplete anyway.
    if (row.Complete()) {
      std::string changed;
      for (size_t c = 0; c < counts; ++c) {
        // Failed counts are left out because RowStatus adds their reason to every row.
        if (report.counts[c].failed || !row.countIncomplete[c]) continue;
        changed += changed.empty() ? "count " : ", ";
        changed += report.counts[c].name;
      }
      if (!changed.empty()) {
        row.status = changed + " incomplete: the tree changed between the searches";
      }
    }
    if (row.Complete()) continue;
    // With its own read failed and one more below, the total is 2 and the text names 1 container
    // after the row's own cause.
    uint32_t others = row.incompleteBelow - (row.ownStatus != kOk ? 1 : 0);
    if (row.ownStatus != kOk) row.status = IncompleteCause(row.ownStatus);
    if (others > 0) {
      if (!row.status.empty()) row.status += "; ";
      row.status += "incomplete: " + Plural(others, "container", "containers") +
                    " below not read whole (" + IncompleteCause(firstBelow[i]) + ")";
    }
  }

  report.feedState = tally.feedState;
  report.incremental = tally.incremental;
  report.fullReason = tally.fullReason;
  report.hasEntries = tally.hasEntries;
  report.entriesComplete = tally.entriesComplete;
  if (owned != nullptr) {
    report.entryNames = std::move(owned->entryNames);
    report.entries = std::move(owned->entries);
    owned->entryNames.clear();
    owned->entries.clear();
    // Entries still carry the tally's numbering and are moved to row and class positions in place.
    // Name offsets stay valid because the name text is taken over unchanged.
    for (TallyEntry& entry : report.entries) {
      entry.container = rowOf[entry.container];
      entry.cls = column[entry.cls];
    }
    return report;
  }
  report.entryNames = tally.entryNames;
  report.entries.reserve(tally.entries.size());
  // Each entry is copied before it is renumbered, which leaves the caller's tally as it was.
  for (TallyEntry entry : tally.entries) {
    entry.container = rowOf[entry.container];
    entry.cls = column[entry.cls];
    report.entries.push_back(entry);
  }
  return report;
}

}  // namespace

SubtreeReport BuildReport(const SubtreeTally& tally, bool cancelled) {
  return Build(tally, cancelled, nullptr);
}

// The same tally is passed for reading and for taking, which spares a copy of the entries and
// their names. Afterwards it has none left, unless it had no nodes, when Build returns before
// taking them.
SubtreeReport BuildReport(SubtreeTally&& tally, bool cancelled) {
  return Build(tally, cancelled, &tally);
}

}  // namespace qm
