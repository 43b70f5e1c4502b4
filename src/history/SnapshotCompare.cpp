// Comparing two subtree reports: containers merged by name into one tree, entries matched by
// identity. Both work from sorted indexes rather than copies, so two snapshots of a million
// entries compare in a few hundred megabytes at most.
#include "SnapshotCompare.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "DirNames.h"

namespace qm {

namespace {

bool Whole(const SubtreeReport& report) {
  return report.Complete() && !report.cancelled;
}

// Why a side cannot be trusted at one row: the row's own status where it has one, else the
// report's.
std::string SideCause(const SubtreeReport& report, int32_t row) {
  // A row of -1 stands for a side that lacks the container, or for a question about the report as
  // a whole; both go on to the report's own cause.
  if (row >= 0 && !report.rows[row].status.empty()) return report.rows[row].status;
  if (report.rows.empty()) return "not read";
  if (report.cancelled) return "partial: cancelled";
  return "not read whole";
}

// The causes are used only for a side that is not whole, so callers may pass both without
// checking. With both sides incomplete the text reads like "before: partial: cancelled; after: not
// read whole".
std::string Incomplete(bool beforeWhole, bool afterWhole, const std::string& beforeCause,
                       const std::string& afterCause) {
  std::string out;
  if (!beforeWhole) out = "before: " + beforeCause;
  if (!afterWhole) out += (out.empty() ? "after: " : "; after: ") + afterCause;
  return out;
}

// One container of the merged tree. At least one of the two rows is set, which Row relies on when
// it falls back to the older side. `parent` is an index into the merged nodes, not into either
// report's rows.
struct MergedNode {
  int32_t beforeRow = -1;
  int32_t afterRow = -1;
  int32_t parent = -1;
  std::string folded;  // of its RDN, for the order of siblings
  const ReportRow* Row(const SubtreeReport& before, const SubtreeReport& after) const {
    return afterRow >= 0 ? &after.rows[afterRow] : &before.rows[beforeRow];
  }
};

// Each class of `report` as a column of the comparison.
std::vector<uint32_t> ClassColumns(const SubtreeReport& report,
                                   const std::unordered_map<std::string, uint32_t>& column) {
  std::vector<uint32_t> out;
  out.reserve(report.classes.size());
  // at() throws on an unknown class, so the map must already hold the classes of this report, as
  // it does once CompareReports has gone through both sides.
  for (const std::string& cls : report.classes) out.push_back(column.at(FoldCase(cls)));
  return out;
}

}  // namespace

ReportComparison CompareReports(const SubtreeReport& before, const SubtreeReport& after) {
  ReportComparison out;
  const bool beforeWhole = Whole(before), afterWhole = Whole(after);
  out.beforeComplete = beforeWhole;
  out.afterComplete = afterWhole;

  // The classes of both sides, one column per folded name, in the report's order.
  std::vector<std::string> names;
  std::unordered_map<std::string, std::string> spelling;
  // The newer side goes first and emplace keeps what is there, so its spelling is the one shown:
  // "User" after and "user" before give one column, "User".
  for (const SubtreeReport* side : {&after, &before}) {
    for (const std::string& cls : side->classes) {
      if (spelling.emplace(FoldCase(cls), cls).second) names.push_back(cls);
    }
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string fa = FoldCase(a), fb = FoldCase(b);
    return fa != fb ? fa < fb : a < b;
  });
  std::unordered_map<std::string, uint32_t> column;
  // Numbered only after the sort, so that a column number is also the position in out.classes.
  for (uint32_t i = 0; i < names.size(); ++i) column.emplace(FoldCase(names[i]), i);
  out.classes = std::move(names);
  const std::vector<uint32_t> beforeColumns = ClassColumns(before, column);
  const std::vector<uint32_t> afterColumns = ClassColumns(after, column);

  // One tree of the containers of either side: the newer side's rows, then the older side's
  // that it lacks, each under its parent (which comes first, as in a report).
  std::vector<MergedNode> nodes(after.rows.size());
  std::unordered_map<std::string, uint32_t> byName;
  byName.reserve(after.rows.size() + before.rows.size());
  for (uint32_t i = 0; i < after.rows.size(); ++i) {
    nodes[i].afterRow = static_cast<int32_t>(i);
    nodes[i].parent = after.rows[i].parent;
    nodes[i].folded = FoldCase(after.rows[i].name);
    byName.emplace(FoldCase(after.rows[i].container), i);
  }
  std::vector<uint32_t> nodeOfBefore(before.rows.size());
  for (uint32_t i = 0; i < before.rows.size(); ++i) {
    const ReportRow& row = before.rows[i];
    // Offers the index the next new node would get. If the name is already known, emplace changes
    // nothing and `it` leads to the existing node. Matching is by full name, so a container that
    // was moved or renamed appears as one removed and one added.
    auto [it, added] = byName.emplace(FoldCase(row.container), static_cast<uint32_t>(nodes.size()));
    // `added` has to be tested first: for a new name the index is one past the end of `nodes`
    // until the node is pushed.
    if (added || nodes[it->second].beforeRow >= 0) {
      // A name the newer side lacks (or, in a damaged report, one met twice).
      MergedNode node;
      // The parent's entry in nodeOfBefore is already filled, because a parent's row comes before
      // its children's. The row number itself would be wrong here, as the older side's rows are
      // spread over the merged nodes.
      node.parent = row.parent >= 0 ? static_cast<int32_t>(nodeOfBefore[row.parent]) : -1;
      node.folded = FoldCase(row.name);
      nodes.push_back(std::move(node));
      it->second = static_cast<uint32_t>(nodes.size() - 1);
    }
    nodes[it->second].beforeRow = static_cast<int32_t>(i);
    nodeOfBefore[i] = it->second;
  }

  // Depth first, siblings by name; a side's top that the other lacks is a top of its own.
  std::vector<std::vector<uint32_t>> children(nodes.size());
  std::vector<uint32_t> tops;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    (nodes[i].parent >= 0 ? children[nodes[i].parent] : tops).push_back(i);
  }
  // Names that differ only in letter case are ordered by their exact spelling, so the result does
  // not depend on the order of the rows.
  auto byFolded = [&](uint32_t a, uint32_t b) {
    const MergedNode &na = nodes[a], &nb = nodes[b];
    if (na.folded != nb.folded) return na.folded < nb.folded;
    return na.Row(before, after)->name < nb.Row(before, after)->name;
  };
  for (auto& kids : children) std::sort(kids.begin(), kids.end(), byFolded);

  out.rows.reserve(nodes.size());
  std::vector<std::pair<uint32_t, uint32_t>> stack;  // node, depth
  // Pushed in reverse so that the first top is taken off first. Tops are not sorted: they keep the
  // order of the nodes, the newer side's before one that only the older side has.
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) stack.emplace_back(*it, 0);
  while (!stack.empty()) {
    // A copy, not a reference, since the next line removes the element. Keeping a stack here
    // instead of recursing means a deep tree does not use up the call stack.
    auto [index, depth] = stack.back();
    stack.pop_back();
    const MergedNode& node = nodes[index];
    const ReportRow* was = node.beforeRow >= 0 ? &before.rows[node.beforeRow] : nullptr;
    const ReportRow* is = node.afterRow >= 0 ? &after.rows[node.afterRow] : nullptr;
    ComparedRow row;
    row.container = (is ? is : was)->container;
    row.name = (is ? is : was)->name;
    row.depth = depth;
    row.beforeRow = node.beforeRow;
    row.afterRow = node.afterRow;
    row.status = !was ? "added" : !is ? "removed" : "";
    // Every row gets all the columns, zeros included, so byClass can be indexed like out.classes.
    row.byClass.assign(out.classes.size(), CountPair{});
    if (was) {
      row.objects.before = was->objects;
      row.objectsInSubtree.before = was->subtreeObjects;
      row.containersInSubtree.before = was->subtreeContainers;
      for (size_t c = 0; c < was->subtreeByClass.size(); ++c) {
        // Added rather than assigned, because two classes of one report may fold to the same
        // column: "User" with 3 and "USER" with 2 give 5.
        row.byClass[beforeColumns[c]].before += was->subtreeByClass[c];
      }
    }
    if (is) {
      row.objects.after = is->objects;
      row.objectsInSubtree.after = is->subtreeObjects;
      row.containersInSubtree.after = is->subtreeContainers;
      for (size_t c = 0; c < is->subtreeByClass.size(); ++c) {
        row.byClass[afterColumns[c]].after += is->subtreeByClass[c];
      }
    }
    // A container missing from a side that was read whole is really absent, so that side counts as
    // complete for this row. If the side was not read whole, all its rows are marked, found or
    // not.
    row.beforeComplete = beforeWhole && (!was || was->Complete());
    row.afterComplete = afterWhole && (!is || is->Complete());
    row.incomplete = Incomplete(row.beforeComplete, row.afterComplete,
                                SideCause(before, node.beforeRow), SideCause(after, node.afterRow));
    out.rows.push_back(std::move(row));
    const auto& kids = children[index];
    // Reversed like the tops: for children A and B, B is pushed first, so A and everything below
    // it come out before B.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return out;
}

const char* EntryChangeName(EntryChangeKind kind) {
  switch (kind) {
    case EntryChangeKind::kAdded:
      return "added";
    case EntryChangeKind::kRemoved:
      return "removed";
    case EntryChangeKind::kMoved:
      return "moved";
    case EntryChangeKind::kRenamed:
      return "renamed";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

namespace {

// Entry indexes of a report in identity order.
std::vector<uint32_t> ByIdentity(const SubtreeReport& report) {
  std::vector<uint32_t> order(report.entries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return report.entries[a].id < report.entries[b].id; });
  return order;
}

// The plain comparison settles most pairs cheaply; the keys are built only when it fails.
bool SameRdn(std::string_view a, std::string_view b) {
  return EqualsNoCase(a, b) || RdnKey(a) == RdnKey(b);
}

}  // namespace

EntryChanges CompareEntries(const SubtreeReport& before, const SubtreeReport& after) {
  EntryChanges out;
  if (!before.hasEntries || !after.hasEntries) {
    out.why = !before.hasEntries && !after.hasEntries ? "neither side kept its entries"
              : !before.hasEntries                    ? "the older side kept no entries"
                                                      : "the newer side kept no entries";
    return out;
  }
  out.comparable = true;
  out.beforeComplete = Whole(before) && before.entriesComplete;
  out.afterComplete = Whole(after) && after.entriesComplete;
  auto cause = [](const SubtreeReport& report) {
    // Missing entries are named first as the cause. Otherwise -1 asks SideCause for the report's
    // cause rather than a row's.
    return !report.entriesComplete ? std::string("not every entry kept") : SideCause(report, -1);
  };
  const std::string incomplete =
      Incomplete(out.beforeComplete, out.afterComplete, cause(before), cause(after));

  // Containers are folded once per row here, not once per entry in the walk below, where many
  // entries share a container.
  std::vector<std::string> beforeFolded(before.rows.size()), afterFolded(after.rows.size());
  for (size_t i = 0; i < before.rows.size(); ++i)
    beforeFolded[i] = FoldCase(before.rows[i].container);
  for (size_t i = 0; i < after.rows.size(); ++i) afterFolded[i] = FoldCase(after.rows[i].container);

  auto fullName = [](const SubtreeReport& report, const TallyEntry& entry) {
    return ChildContainer(report.rows[entry.container].container,
                          std::string(report.EntryName(entry)));
  };
  // Takes null for the side that lacks the entry; at least one must be given, since the name and
  // class come from the newer side or else the older.
  auto add = [&](EntryChangeKind kind, const TallyEntry* was, const TallyEntry* is) {
    EntryChange change;
    change.kind = kind;
    if (was) {
      change.from = fullName(before, *was);
      change.fromContainer = before.rows[was->container].container;
    }
    if (is) {
      change.to = fullName(after, *is);
      change.toContainer = after.rows[is->container].container;
    }
    change.entry = is ? change.to : change.from;
    change.objectClass = is ? after.classes[is->cls] : before.classes[was->cls];
    change.incomplete = incomplete;
    out.changes.push_back(std::move(change));
  };

  const std::vector<uint32_t> was = ByIdentity(before), is = ByIdentity(after);
  size_t i = 0, j = 0;
  // Walks both sorted lists together. With identities 1, 2, 4 before and 2, 3, 4 after, 1 is
  // removed, 3 is added, and 2 and 4 are compared. An identity repeated on one side pairs off
  // once, and the surplus counts as added or removed.
  while (i < was.size() || j < is.size()) {
    const TallyEntry* a = i < was.size() ? &before.entries[was[i]] : nullptr;
    const TallyEntry* b = j < is.size() ? &after.entries[is[j]] : nullptr;
    // A side that has run out is null, so what remains on the other is taken here or in the next
    // branch. The last branch is reached only with two entries of equal identity.
    if (a && (!b || a->id < b->id)) {
      add(EntryChangeKind::kRemoved, a, nullptr);
      ++i;
    } else if (b && (!a || b->id < a->id)) {
      add(EntryChangeKind::kAdded, nullptr, b);
      ++j;
    } else {
      // The container is tested before the name, so an entry both moved and renamed gives one
      // change. A pair that differs in neither gives none.
      if (beforeFolded[a->container] != afterFolded[b->container]) {
        add(EntryChangeKind::kMoved, a, b);
      } else if (!SameRdn(before.EntryName(*a), after.EntryName(*b))) {
        add(EntryChangeKind::kRenamed, a, b);
      }
      ++i;
      ++j;
    }
  }

  std::vector<std::string> keys(out.changes.size());
  // Folded ahead, as the sort compares each name many times.
  for (size_t k = 0; k < keys.size(); ++k) keys[k] = FoldCase(out.changes[k].entry);
  std::vector<uint32_t> order(out.changes.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    if (keys[x] != keys[y]) return keys[x] < keys[y];
    // One name can have two changes, when an entry is removed and another is added in its place;
    // the order of the enumeration then puts "added" first.
    return out.changes[x].kind < out.changes[y].kind;
  });
  std::vector<EntryChange> sorted;
  sorted.reserve(order.size());
  // Each index occurs once in `order`, so no change is moved from twice.
  for (uint32_t k : order) sorted.push_back(std::move(out.changes[k]));
  out.changes = std::move(sorted);
  return out;
}

}  // namespace qm
