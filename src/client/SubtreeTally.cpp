// Building a subtree tally.
#include "SubtreeTally.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "DirNames.h"

namespace qm {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, dashes anywhere between them (entryUUID's 8-4-4-4-12, nsUniqueId's 8-8-8-8).
bool ParseHexIdentity(std::string_view text, EntryIdentity& id) {
  size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    int d = HexDigit(c);
    if (d < 0 || digits >= 32) return false;
    uint8_t& byte = id.bytes[digits / 2];
    byte = static_cast<uint8_t>(digits % 2 == 0 ? d << 4 : byte | d);
    ++digits;
  }
  return digits == 32;
}

// Two FNV-1a passes with different bases: stable across runs and machines, which is all an
// identity made from a name needs.
uint64_t Fnv1a(std::string_view text, uint64_t hash) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

EntryIdentity IdentityFrom(std::string_view value) {
  EntryIdentity id;
  if (value.size() == 16) {
    for (size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(value[i]);
    return id;
  }
  if (ParseHexIdentity(value, id)) return id;
  uint64_t a = Fnv1a(value, 0xcbf29ce484222325ULL);
  uint64_t b = Fnv1a(value, 0x84222325cbf29ce4ULL ^ value.size());
  for (size_t i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(a >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(b >> (56 - 8 * i));
  }
  return id;
}

EntryIdentity IdentityFromName(std::string_view dottedName) {
  return IdentityFrom("dn:" + FoldCase(dottedName));
}

std::string IdentityText(const EntryIdentity& id) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(buf, sizeof buf, "%02x", id.bytes[i]);
    out += buf;
  }
  return out;
}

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

void SubtreeTally::CountEntry(uint32_t node, const std::string& objectClass,
                              const EntryIdentity& id, std::string_view rdn) {
  Count(node, objectClass);
  KeepEntry(node, objectClass, id, rdn);
}

void SubtreeTally::KeepEntry(uint32_t node, const std::string& objectClass,
                             const EntryIdentity& id, std::string_view rdn) {
  if (!hasEntries) return;
  if (entryNames.size() + rdn.size() + entries.size() * sizeof(TallyEntry) >= kMaxEntryBytes) {
    entriesComplete = false;
    return;
  }
  TallyEntry entry;
  entry.id = id;
  entry.container = node;
  entry.cls = ClassIndex(objectClass);
  entry.nameAt = static_cast<uint32_t>(entryNames.size());
  entry.nameSize = static_cast<uint32_t>(rdn.size());
  entryNames.append(rdn);
  entries.push_back(entry);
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
  if (!part.entriesComplete) entriesComplete = false;
  if (!hasEntries) return;
  if (!part.hasEntries) {
    entriesComplete = false;
    return;
  }
  for (const TallyEntry& from : part.entries) {
    std::string_view rdn(part.entryNames.data() + from.nameAt, from.nameSize);
    if (entryNames.size() + rdn.size() + entries.size() * sizeof(TallyEntry) >= kMaxEntryBytes) {
      entriesComplete = false;
      return;
    }
    TallyEntry entry = from;
    entry.container = from.container + static_cast<uint32_t>(offset);
    entry.cls = ClassIndex(part.classes[from.cls]);
    entry.nameAt = static_cast<uint32_t>(entryNames.size());
    entryNames.append(rdn);
    entries.push_back(entry);
  }
}

uint64_t SubtreeTally::Objects() const {
  uint64_t total = 0;
  for (const TallyNode& n : nodes) total += n.objects;
  return total;
}

}  // namespace qm
