// Bringing a tally up to date from a change feed.
#include "LdapIncremental.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "DirNames.h"
#include "EntryClasses.h"
#include "LdapDn.h"

namespace qm {

namespace {

struct IdentityHash {
  size_t operator()(const EntryIdentity& id) const {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return std::hash<uint64_t>()(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};

struct NodeKeyHash {
  size_t operator()(const std::pair<uint32_t, std::string_view>& k) const {
    return std::hash<std::string_view>()(k.second) * 31 + k.first;
  }
};

// A container as the re-count sees it: from the last tally, or made for an entry of the feed.
struct WorkNode {
  int32_t parent = -1;
  std::string name;
  bool fromBase = false;
  bool hadObjects = false;      // it held entries at the last count
  std::string baseClass;        // its entry's class at the last count
  bool moved = false;           // the feed gave its entry, and so its DN
  std::string dn;               // normal DN, once known
  std::string parentDn;         // when moved: its parent's normal DN
  int knownContainer = -1;      // by its classes: 1 yes, 0 no, -1 not known
  bool gone = false;
  bool left = false;            // its entry left the subtree, with all it holds
  uint64_t held = 0;            // entries directly in it now
};

// A quick "certainly not" before the exact look-ups ApplyFeed makes for each of a base's million
// entries, which otherwise cost more than the rest of the re-count: a bit per identity the feed
// names. A bit set says only "perhaps"; the maps have the last word.
class IdentityFilter {
 public:
  explicit IdentityFilter(size_t ids) {
    while (bits_ < 24 && (size_t{1} << bits_) < ids * 64) ++bits_;
    words_.assign((size_t{1} << bits_) / 64, 0);
  }
  void Add(const EntryIdentity& id) {
    size_t bit = Bit(id);
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  bool Perhaps(const EntryIdentity& id) const {
    size_t bit = Bit(id);
    return (words_[bit / 64] >> (bit % 64) & 1) != 0;
  }

 private:
  // The top bits of a multiplied hash: the low bits of a time-based UUID's hash vary little.
  size_t Bit(const EntryIdentity& id) const {
    return static_cast<size_t>((IdentityHash()(id) * 0xff51afd7ed558ccdULL) >> (64 - bits_));
  }
  int bits_ = 12;
  std::vector<uint64_t> words_;
};

// The same for the by-name look-up of a container's entry: one bit of 64 by a name's length and
// its first and last bytes. A container's mask of its children's bits rules out nearly every
// entry that is no container, whose names seldom share all three with a container's.
uint64_t NameShape(std::string_view name) {
  if (name.empty()) return 1;
  auto first = static_cast<unsigned char>(name.front());
  auto last = static_cast<unsigned char>(name.back());
  return uint64_t{1} << ((name.size() * 7 + first * 3 + last) & 63);
}

// What the feed says an entry is now.
struct Now {
  const FeedChange* change = nullptr;
  std::string normal;
  std::string parentDn;
  std::string rdn;
  std::string cls;
  uint32_t node = 0;  // its container, once resolved
};

}  // namespace

std::string WhyNoEntriesKept(const SubtreeTally& base) {
  if (!base.hasEntries) return "the last count kept no entries";
  if (!base.entriesComplete) return "the last count did not keep all its entries";
  return std::string();
}

std::string WhyNoIncrementalBase(const SubtreeTally& base) {
  if (std::string why = WhyNoEntriesKept(base); !why.empty()) return why;
  if (base.nodes.empty()) return "the last count holds nothing";
  for (const TallyNode& node : base.nodes) {
    if (node.status != kOk) return "the last count was incomplete";
  }
  return std::string();
}

bool ApplyFeed(SubtreeTally& base, const std::string& topDn,
               const std::vector<FeedChange>& changes, SubtreeTally& out, std::string& why) {
  why = WhyNoIncrementalBase(base);
  if (!why.empty()) return false;
  const std::string top = NormalDn(topDn);

  // The last word of the feed on each entry.
  std::unordered_map<EntryIdentity, Now, IdentityHash> now;
  std::unordered_set<EntryIdentity, IdentityHash> deleted, left;
  for (const FeedChange& c : changes) {
    if (c.deleted) {
      now.erase(c.id);
      deleted.insert(c.id);
      left.erase(c.id);
      continue;
    }
    Now n;
    n.change = &c;
    n.normal = NormalDn(c.entry.dn);
    if (n.normal == top) continue;  // the top itself is no entry of its tally
    if (!DnWithin(n.normal, top)) {  // moved out of the subtree
      now.erase(c.id);
      deleted.insert(c.id);
      left.insert(c.id);
      continue;
    }
    if (LdapDnFirstRdn(c.entry.dn, n.rdn) != kOk) {
      why = "an entry of the feed has a name that cannot be read";
      return false;
    }
    n.parentDn.assign(ParentDn(n.normal));
    n.cls = StructuralClass(c.entry.structural, c.entry.classes);
    deleted.erase(c.id);
    left.erase(c.id);
    now[c.id] = std::move(n);
  }

  // The containers of the last count, and which entry each one is.
  std::vector<WorkNode> nodes(base.nodes.size());
  std::unordered_map<std::pair<uint32_t, std::string_view>, uint32_t, NodeKeyHash> childNamed;
  std::vector<uint64_t> childShapes(base.nodes.size(), 0);
  for (size_t i = 0; i < base.nodes.size(); ++i) {
    const TallyNode& b = base.nodes[i];
    WorkNode& w = nodes[i];
    w.parent = b.parent;
    w.name = b.name;
    w.fromBase = true;
    w.hadObjects = b.objects > 0;
    if (i > 0) {
      if (b.parent < 0 || static_cast<size_t>(b.parent) >= i) {
        why = "the last count's containers are out of order";
        return false;
      }
      childNamed.emplace(std::make_pair(static_cast<uint32_t>(b.parent), std::string_view(b.name)),
                         static_cast<uint32_t>(i));
      childShapes[static_cast<size_t>(b.parent)] |= NameShape(b.name);
    }
  }
  nodes[0].dn = top;
  // What the last count held of each entry the feed names (its container and class), and which
  // entry each container is: looked up in the history where the base left its entries there,
  // else found among them in one pass.
  std::unordered_map<EntryIdentity, uint32_t, IdentityHash> nodeOf;
  std::vector<TallyEntry> was;
  std::vector<bool> keep;  // the base's entries that stay as they were, when it holds them
  if (base.EntriesElsewhere()) {
    if (base.nodeEntries.size() != base.nodes.size()) {
      why = "the last count's containers do not match its entries";
      return false;
    }
    for (size_t i = 1; i < base.nodes.size(); ++i) {
      const SubtreeTally::NodeEntry& own = base.nodeEntries[i];
      if (!own.known) continue;
      if (own.cls >= base.classes.size()) {
        why = "the last count's containers do not match its entries";
        return false;
      }
      nodeOf.emplace(own.id, static_cast<uint32_t>(i));
      nodes[i].baseClass = base.classes[own.cls];
    }
    std::vector<EntryIdentity> ids;
    ids.reserve(now.size() + deleted.size());
    for (const auto& [id, n] : now) ids.push_back(id);
    for (const EntryIdentity& id : deleted) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    if (!base.findEntries(ids, was)) {
      why = "the last count's entries could not be read from the history";
      return false;
    }
  } else {
    IdentityFilter touched(now.size() + deleted.size());
    for (const auto& [id, n] : now) touched.Add(id);
    for (const EntryIdentity& id : deleted) touched.Add(id);
    keep.assign(base.entries.size(), true);
    for (size_t e = 0; e < base.entries.size(); ++e) {
      const TallyEntry& entry = base.entries[e];
      if (entry.container >= nodes.size()) {
        why = "the last count's entries are out of order";
        return false;
      }
      std::string_view rdn =
          std::string_view(base.entryNames).substr(entry.nameAt, entry.nameSize);
      if ((childShapes[entry.container] & NameShape(rdn)) != 0) {
        auto it = childNamed.find({entry.container, rdn});
        if (it != childNamed.end()) {
          nodeOf.emplace(entry.id, it->second);
          nodes[it->second].baseClass = base.classes.at(entry.cls);
        }
      }
      if (touched.Perhaps(entry.id) &&
          (deleted.count(entry.id) != 0 || now.count(entry.id) != 0)) {
        keep[e] = false;
        was.push_back(entry);
      }
    }
  }
  // What stays of each container's own entries, by class: the last count's less the ones the
  // feed names.
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> stays(base.nodes.size());
  for (size_t i = 0; i < base.nodes.size(); ++i) {
    uint64_t sum = 0;
    for (const auto& [cls, n] : base.nodes[i].byClass) {
      if (cls >= base.classes.size()) {
        why = "the last count's entries do not add up to its containers";
        return false;
      }
      stays[i].emplace_back(cls, n);
      sum += n;
    }
    if (sum != base.nodes[i].objects) {
      why = "the last count's entries do not add up to its containers";
      return false;
    }
  }
  for (const TallyEntry& entry : was) {
    bool counted = false;
    if (entry.container < stays.size()) {
      for (auto& [cls, n] : stays[entry.container]) {
        if (cls != entry.cls || n == 0) continue;
        --n;
        counted = true;
        break;
      }
    }
    if (!counted) {
      why = "the last count's entries do not add up to its containers";
      return false;
    }
  }
  auto staying = [&](size_t i) {
    uint64_t n = 0;
    for (const auto& [cls, count] : stays[i]) n += count;
    return n;
  };

  // Containers whose entry the feed names: gone, or where it is now.
  for (const EntryIdentity& id : deleted) {
    if (auto it = nodeOf.find(id); it != nodeOf.end()) {
      nodes[it->second].gone = true;
      nodes[it->second].left = left.count(id) != 0;
    }
  }
  std::unordered_set<std::string> parentsNamed;
  for (const auto& [id, n] : now) parentsNamed.insert(n.parentDn);
  for (auto& [id, n] : now) {
    bool container = AnyContainerClass(n.change->entry.classes);
    auto it = nodeOf.find(id);
    if (it == nodeOf.end()) {
      if (!container && parentsNamed.count(n.normal) == 0) continue;  // a leaf
      WorkNode w;
      w.name = n.rdn;
      nodes.push_back(std::move(w));
      it = nodeOf.emplace(id, static_cast<uint32_t>(nodes.size() - 1)).first;
    }
    WorkNode& w = nodes[it->second];
    w.name = n.rdn;
    w.moved = true;
    w.dn = n.normal;
    w.parentDn = n.parentDn;
    w.knownContainer = container ? 1 : 0;
  }

  // Every container's DN now: its own where the feed gave it, else below its parent's.
  std::unordered_map<std::string, uint32_t> byDn;
  std::function<bool(uint32_t, int)> dnOf = [&](uint32_t i, int depth) -> bool {
    WorkNode& w = nodes[i];
    if (!w.dn.empty()) return true;
    if (depth > 4096 || w.parent < 0) return false;
    if (!dnOf(static_cast<uint32_t>(w.parent), depth + 1)) return false;
    std::string rdn;
    if (PathToLdapDn(RdnPath{w.name}, rdn) != kOk) return false;
    w.dn = NormalDn(rdn) + "," + nodes[static_cast<size_t>(w.parent)].dn;
    return true;
  };
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].gone) continue;
    if (!nodes[i].moved && !dnOf(i, 0)) {
      why = "a container's name could not be followed";
      return false;
    }
    if (!byDn.emplace(nodes[i].dn, i).second) {
      why = "two containers have the same name";
      return false;
    }
  }
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    WorkNode& w = nodes[i];
    if (w.gone || !w.moved) continue;
    auto it = byDn.find(w.parentDn);
    if (it == byDn.end() || nodes[it->second].gone) {
      why = "an entry of the feed lies below one the last count did not know as a container";
      return false;
    }
    w.parent = static_cast<int32_t>(it->second);
  }
  // What lies below a container that left the subtree left with it, where the feed does not
  // place it elsewhere; a deleted one held nothing the feed does not say is deleted too.
  std::vector<bool> carried(nodes.size(), false);
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].gone) continue;
    uint32_t at = i;
    for (size_t steps = 0; nodes[at].parent >= 0 && steps <= nodes.size(); ++steps) {
      at = static_cast<uint32_t>(nodes[at].parent);
      if (nodes[at].left) {
        carried[i] = true;
        break;
      }
    }
  }
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (carried[i]) nodes[i].gone = nodes[i].left = true;
  }
  // No container may lie below itself, nor below one that is gone.
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].gone) continue;
    uint32_t at = i;
    for (size_t steps = 0; nodes[at].parent >= 0; ++steps) {
      at = static_cast<uint32_t>(nodes[at].parent);
      if (nodes[at].gone) {
        why = "an entry lies below one the server says is deleted";
        return false;
      }
      if (steps > nodes.size()) {
        why = "the containers of the feed lie below each other";
        return false;
      }
    }
  }
  for (auto& [id, n] : now) {
    auto it = byDn.find(n.parentDn);
    if (it == byDn.end() || nodes[it->second].gone) {
      why = "an entry of the feed lies below one the last count did not know as a container";
      return false;
    }
    n.node = it->second;
    ++nodes[it->second].held;
  }
  for (size_t i = 0; i < base.nodes.size(); ++i) {
    const uint64_t n = staying(i);
    if (n == 0 || nodes[i].left) continue;  // what a container that left holds left with it
    if (nodes[i].gone) {
      why = "an entry lies below one the server says is deleted";
      return false;
    }
    nodes[i].held += n;
  }

  // Which containers a full count would show: the top; one whose classes make it a container;
  // one that holds entries. A container of the last count that held entries and holds none now
  // is one only by its classes, which the last count did not keep whole.
  std::vector<std::vector<uint32_t>> children(nodes.size());
  for (uint32_t i = 1; i < nodes.size(); ++i) {
    if (!nodes[i].gone) children[static_cast<size_t>(nodes[i].parent)].push_back(i);
  }
  std::function<bool(uint32_t)> shows = [&](uint32_t i) -> bool {
    const WorkNode& w = nodes[i];
    if (w.gone) return false;
    if (i == 0 || w.held > 0 || w.knownContainer == 1) return true;
    for (uint32_t c : children[i]) {
      if (shows(c)) return true;
    }
    if (w.knownContainer == 0) return false;
    if (w.fromBase && !w.hadObjects) return true;  // a container only by its classes
    return AnyContainerClass({w.baseClass});
  };
  for (uint32_t i = 1; i < nodes.size(); ++i) {
    const WorkNode& w = nodes[i];
    if (!w.gone && w.fromBase && w.hadObjects && w.held == 0 && w.knownContainer < 0 &&
        !AnyContainerClass({w.baseClass})) {
      bool below = false;
      for (uint32_t c : children[i]) below = below || shows(c);
      if (!below) {
        why = "whether an entry emptied since the last count is still a container is not known";
        return false;
      }
    }
  }

  // The tally, parents before their children.
  out = SubtreeTally();
  out.maxNodes = base.maxNodes;
  out.hasEntries = true;
  std::vector<int64_t> index(nodes.size(), -1);
  std::vector<uint32_t> stack{0};
  index[0] = out.AddNode(-1, base.nodes[0].name);
  while (!stack.empty()) {
    uint32_t i = stack.back();
    stack.pop_back();
    for (uint32_t c : children[i]) {
      if (!shows(c)) continue;
      if (out.Full()) {
        why = "the subtree now holds more containers than a tally keeps";
        return false;
      }
      index[c] = out.AddNode(static_cast<int32_t>(index[i]), nodes[c].name);
      stack.push_back(c);
    }
  }
  // The entries by container and class: what stays of the last count's and the feed's. Where the
  // base held its entries they are kept too, where it kept them: its names stay where they lie in
  // its buffer, and the feed's are added after them.
  std::vector<std::string> classes = base.classes;
  std::unordered_map<std::string, uint32_t> classIndex;
  for (uint32_t c = 0; c < classes.size(); ++c) classIndex.emplace(classes[c], c);
  auto classOf = [&](const std::string& name) {
    auto [it, added] = classIndex.emplace(name, static_cast<uint32_t>(classes.size()));
    if (added) classes.push_back(name);
    return it->second;
  };
  std::vector<uint32_t> nowClass;
  nowClass.reserve(now.size());
  for (const auto& [id, n] : now) nowClass.push_back(classOf(n.cls));
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> byClass(nodes.size());
  auto tally = [&](int64_t node, uint32_t cls, uint64_t count) {
    auto& counts = byClass[static_cast<size_t>(node)];
    for (auto& [c, n] : counts) {
      if (c == cls) {
        n += count;
        return;
      }
    }
    counts.emplace_back(cls, count);
  };
  for (size_t i = 0; i < base.nodes.size(); ++i) {
    if (nodes[i].left || index[i] < 0) continue;
    for (const auto& [cls, count] : stays[i]) {
      if (count > 0) tally(index[i], cls, count);
    }
  }
  size_t k = 0;
  for (const auto& [id, n] : now) tally(index[n.node], nowClass[k++], 1);
  for (uint32_t node = 0; node < byClass.size(); ++node) {
    for (const auto& [cls, count] : byClass[node]) {
      if (count > UINT32_MAX) {
        why = "a container now holds more entries than a tally counts";
        return false;
      }
      out.Count(node, classes[cls], static_cast<uint32_t>(count));
    }
  }
  if (base.EntriesElsewhere()) {
    out.hasEntries = false;  // the next re-count starts from a count that keeps them
    return true;
  }

  uint64_t names = base.entryNames.size();
  for (const auto& [id, n] : now) names += n.rdn.size();
  const uint64_t kept = static_cast<uint64_t>(std::count(keep.begin(), keep.end(), true));
  if (names + (kept + now.size()) * sizeof(TallyEntry) >= SubtreeTally::kMaxEntryBytes) {
    why = "the subtree now holds more entries than a tally keeps";
    return false;
  }
  std::vector<TallyEntry> entries = std::move(base.entries);
  base.entries.clear();
  size_t at = 0;
  for (size_t e = 0; e < entries.size(); ++e) {
    if (!keep[e] || nodes[entries[e].container].left) continue;
    TallyEntry entry = entries[e];
    entry.container = static_cast<uint32_t>(index[entry.container]);
    entries[at++] = entry;
  }
  entries.resize(at);
  entries.reserve(at + now.size());  // exactly: doubling a million entries would double the peak
  std::string entryNames = std::move(base.entryNames);
  base.entryNames.clear();
  k = 0;
  for (const auto& [id, n] : now) {
    TallyEntry entry;
    entry.id = id;
    entry.container = static_cast<uint32_t>(index[n.node]);
    entry.cls = nowClass[k++];
    entry.nameAt = static_cast<uint32_t>(entryNames.size());
    entry.nameSize = static_cast<uint32_t>(n.rdn.size());
    entryNames += n.rdn;
    entries.push_back(entry);
  }
  // The tally's own class numbers, which follow the order Count met them in.
  std::vector<uint32_t> renumber(classes.size(), 0);
  for (uint32_t c = 0; c < out.classes.size(); ++c) renumber[classIndex.at(out.classes[c])] = c;
  for (TallyEntry& entry : entries) entry.cls = renumber[entry.cls];
  out.entries = std::move(entries);
  out.entryNames = std::move(entryNames);
  if (!out.entriesComplete) {
    why = "the subtree now holds more entries than a tally keeps";
    return false;
  }
  return true;
}

}  // namespace qm
