// Building a subtree tally.
#include "SubtreeTally.h"

#include <algorithm>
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

void SubtreeTally::AskCounts(const std::vector<NamedCount>& asked) {
  for (const NamedCount& c : asked) counts.push_back(CountColumn{c.name, c.filter, kOk, {}});
}

void SubtreeTally::Match(uint32_t node, uint32_t count, uint32_t n) {
  for (auto& [index, tally] : nodes[node].byCount) {
    if (index == count) {
      tally += n;
      return;
    }
  }
  nodes[node].byCount.emplace_back(count, n);
}

void SubtreeTally::CountIncomplete(uint32_t count, DirStatus status, const std::string& cause) {
  CountColumn& column = counts[count];
  if (column.status != kOk) return;
  column.status = status;
  column.cause = cause;
}

void SubtreeTally::Graft(uint32_t parent, const std::string& name, const SubtreeTally& part) {
  std::vector<uint32_t> columnOf(part.counts.size());
  for (size_t c = 0; c < part.counts.size(); ++c) {
    const CountColumn& from = part.counts[c];
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const CountColumn& k) { return k.name == from.name; });
    if (it == counts.end()) it = counts.insert(counts.end(), CountColumn{from.name, from.filter, kOk, {}});
    columnOf[c] = static_cast<uint32_t>(it - counts.begin());
    if (from.status != kOk) CountIncomplete(columnOf[c], from.status, from.cause);
  }
  const auto offset = static_cast<int32_t>(nodes.size());
  for (size_t i = 0; i < part.nodes.size(); ++i) {
    const TallyNode& from = part.nodes[i];
    uint32_t at = AddNode(i == 0 ? static_cast<int32_t>(parent) : from.parent + offset,
                          i == 0 ? name : from.name);
    nodes[at].status = from.status;
    for (const auto& [cls, count] : from.byClass) Count(at, part.classes[cls], count);
    for (const auto& [column, count] : from.byCount) Match(at, columnOf[column], count);
  }
}

uint64_t SubtreeTally::Objects() const {
  uint64_t total = 0;
  for (const TallyNode& n : nodes) total += n.objects;
  return total;
}

}  // namespace qm
