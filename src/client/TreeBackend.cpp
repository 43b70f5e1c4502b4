// The tally of a subtree walked listing by listing, what any backend can do.
#include "TreeBackend.h"

#include <memory>
#include <utility>
#include <vector>

#include "WaitHook.h"

namespace qm {

DirStatus WalkTally(TreeBackend& backend, const RdnPath& top, const TallyRequest& request,
                    const TallyProgress& progress, SubtreeTally& out) {
  uint32_t maxNodes = out.maxNodes;
  out = SubtreeTally();
  out.maxNodes = maxNodes;
  out.hasEntries = request.entries;
  // A listing carries no filter: what a walk counts, it counts by class alone.
  out.AskCounts(request.counts);
  for (uint32_t c = 0; c < out.counts.size(); ++c) {
    out.CountIncomplete(c, kErrNotSupported,
                        "not counted: the subtree was read container by container, where a "
                        "listing carries no filter");
  }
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
    DirStatus s = backend.Hooks().waits.StopRequested() ? kErrCancelled : kOk;
    std::unique_ptr<ListCursor> cursor;
    if (s == kOk) s = backend.OpenList(at.path, false, cursor);
    EntryRecord entry;
    bool end = false;
    std::string parentName;
    if (request.entries && s == kOk) parentName = JoinDotted(at.path);
    while (s == kOk && !(s = cursor->Next(entry, end)) && !end) {
      if (request.entries) {
        EntryIdentity id = !entry.identity.empty()
                               ? IdentityFrom(entry.identity)
                               : IdentityFromName(IsRootName(parentName)
                                                      ? entry.name
                                                      : entry.name + "." + parentName);
        out.CountEntry(at.node, entry.objectClass, id, entry.name);
      } else {
        out.Count(at.node, entry.objectClass);
      }
      ++counted;
      if ((entry.flags & kEntryFlagContainer) == 0) continue;
      // A name the walk cannot go down by leaves its container incomplete.
      if (entry.name.empty() || entry.name.find('.') != std::string::npos) {
        out.Incomplete(at.node, kErrBadName);
        continue;
      }
      if (out.Full()) {
        s = kErrTooLarge;
        break;
      }
      RdnPath child;
      child.reserve(at.path.size() + 1);
      child.push_back(entry.name);
      child.insert(child.end(), at.path.begin(), at.path.end());
      pending.push_back({std::move(child), out.AddNode(static_cast<int32_t>(at.node), entry.name)});
    }
    if (s == kErrCancelled || s == kErrTooLarge) {
      // What was not finished, and what waits, is a part only. A tally that is full is still a
      // tally: only a stop fails the call.
      out.Incomplete(at.node, s);
      for (const Pending& p : pending) out.Incomplete(p.node, s);
      if (s == kErrCancelled) result = s;
      break;
    }
    if (s != kOk) out.Incomplete(at.node, s);
    if (progress) progress(counted);
  }
  return result;
}

}  // namespace qm
