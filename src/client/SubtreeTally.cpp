// Building a subtree tally.
#include "SubtreeTally.h"

#include <utility>

namespace qm {

uint32_t SubtreeTally::AddNode(int32_t parent, std::string name) {
  TallyNode node;
  nameBytes += name.size() + sizeof(TallyNode);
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

}  // namespace qm
