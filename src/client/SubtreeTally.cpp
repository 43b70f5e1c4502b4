// Building a subtree tally, and the tally of a subtree walked listing by listing.
#include "SubtreeTally.h"

#include <memory>

#include "TreeBackend.h"
#include "WaitHook.h"

namespace qm {

uint32_t SubtreeTally::AddNode(int32_t parent, std::string name) {
  TallyNode node;
  node.name = std::move(name);
  node.parent = parent;
  nodes.push_back(std::move(node));
  return static_cast<uint32_t>(nodes.size() - 1);
}

uint32_t SubtreeTally::ClassIndex(const std::string& objectClass) {
  auto [it, added] = classIndex_.emplace(objectClass, static_cast<uint32_t>(classes.size()));
  if (added) classes.push_back(objectClass);
  return it->second;
}

void SubtreeTally::Count(uint32_t node, const std::string& objectClass, uint32_t count) {
  uint32_t cls = ClassIndex(objectClass);
  TallyNode& n = nodes[node];
  n.objects += count;
  for (auto& [index, tally] : n.byClass) {
    if (index == cls) {
      tally += count;
      return;
    }
  }
  n.byClass.emplace_back(cls, count);
}

void SubtreeTally::Incomplete(uint32_t node, DirStatus status) {
  if (nodes[node].status == kOk) nodes[node].status = status;
}

void SubtreeTally::Graft(uint32_t parent, const std::string& name, const SubtreeTally& part) {
  const auto offset = static_cast<int32_t>(nodes.size());
  for (size_t i = 0; i < part.nodes.size(); ++i) {
    const TallyNode& from = part.nodes[i];
    uint32_t at = AddNode(i == 0 ? static_cast<int32_t>(parent) : from.parent + offset,
                          i == 0 ? name : from.name);
    nodes[at].status = from.status;
    for (const auto& [cls, count] : from.byClass) Count(at, part.classes[cls], count);
  }
}

uint64_t SubtreeTally::Objects() const {
  uint64_t total = 0;
  for (const TallyNode& n : nodes) total += n.objects;
  return total;
}

DirStatus WalkTally(TreeBackend& backend, const RdnPath& top, const TallyProgress& progress,
                    SubtreeTally& out) {
  uint32_t maxNodes = out.maxNodes;
  out = SubtreeTally();
  out.maxNodes = maxNodes;
  if (DirStatus s = backend.Exists(top); s != kOk) return s;
  out.AddNode(-1, JoinDotted(top));
  struct Pending {
    RdnPath path;
    uint32_t node;
  };
  std::vector<Pending> pending{{top, 0}};
  DirStatus result = kOk;
  uint64_t counted = 0;
  while (!pending.empty()) {
    Pending at = std::move(pending.back());
    pending.pop_back();
    DirStatus s = StopRequested() ? kErrCancelled : kOk;
    std::unique_ptr<ListCursor> cursor;
    if (s == kOk) s = backend.OpenList(at.path, false, cursor);
    EntryRecord entry;
    bool end = false;
    while (s == kOk && !(s = cursor->Next(entry, end)) && !end) {
      out.Count(at.node, entry.objectClass);
      ++counted;
      if ((entry.flags & kEntryFlagContainer) == 0) continue;
      // A name the walk cannot go down by leaves its container incomplete.
      if (entry.name.empty() || entry.name.find('.') != std::string::npos) {
        out.Incomplete(at.node, kErrBadName);
        continue;
      }
      if (out.Full()) {
        out.Incomplete(at.node, kErrTooLarge);
        continue;
      }
      RdnPath child;
      child.reserve(at.path.size() + 1);
      child.push_back(entry.name);
      child.insert(child.end(), at.path.begin(), at.path.end());
      pending.push_back({std::move(child), out.AddNode(static_cast<int32_t>(at.node), entry.name)});
    }
    if (s == kErrCancelled) {
      // What was not finished, and what waits, is a part only.
      out.Incomplete(at.node, s);
      for (const Pending& p : pending) out.Incomplete(p.node, s);
      result = s;
      break;
    }
    if (s != kOk) out.Incomplete(at.node, s);
    if (progress) progress(counted);
  }
  return result;
}

}  // namespace qm
