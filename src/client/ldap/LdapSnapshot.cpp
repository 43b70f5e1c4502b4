// Building the subtree snapshot from subtree searches.
#include "LdapSnapshot.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DirClient.h"
#include "DirNames.h"
#include "EntryClasses.h"
#include "LdapDn.h"
#include "LdapErrors.h"
#include "LdapEntries.h"
#include "LdapSearch.h"

namespace qm {

bool Snapshot::Covers(const std::string& dn) const {
  if (!DnWithin(dn, top)) return false;
  for (const std::string& part : uncovered) {
    if (DnWithin(dn, part)) return false;
  }
  return true;
}

const Snapshot::Node* Snapshot::NodeOf(const std::string& normal) const {
  auto it = nodes.find(normal);
  return it == nodes.end() ? nullptr : &it->second;
}

SnapshotBuilder::SnapshotBuilder(const std::string& topDn) {
  snap_.top = NormalDn(topDn);
}

uint32_t SnapshotBuilder::Intern(const std::string& objectClass) {
  auto [it, added] =
      classIndex_.emplace(objectClass, static_cast<uint32_t>(snap_.classes.size()));
  if (added) snap_.classes.push_back(objectClass);
  return it->second;
}

void SnapshotBuilder::AddRecord(const std::string& normal, std::string_view rawDn,
                                const std::string& objectClass) {
  EntryRecord record;
  if (LdapDnFirstRdn(rawDn, record.name) != kOk) {
    // Counted below its parent, but it cannot be named: its parent's listing is incomplete.
    Incomplete(std::string(ParentDn(normal)), kErrBadName);
    return;
  }
  record.objectClass = objectClass;
  record.flags = kEntryFlagContainer;
  auto [it, added] = snap_.records.emplace(normal, std::move(record));
  if (added) {
    order_.push_back(normal);
  } else if (it->second.objectClass.empty()) {
    it->second.objectClass = objectClass;  // known as a parent first, its class came later
  }
  orphans_.erase(normal);
}

void SnapshotBuilder::Tally(Snapshot::Node& node, uint32_t cls, int delta) {
  for (auto it = node.byClass.begin(); it != node.byClass.end(); ++it) {
    if (it->first == cls) {
      it->second = static_cast<uint32_t>(static_cast<int>(it->second) + delta);
      if (it->second == 0) node.byClass.erase(it);
      return;
    }
  }
  if (delta > 0) node.byClass.emplace_back(cls, static_cast<uint32_t>(delta));
}

// An identity the server does not keep is made from the entry's name; an entry beyond the bound
// is counted but not kept.
void SnapshotBuilder::Keep(Snapshot::Node& node, const RawEntry& raw, uint32_t cls) {
  std::string rdn;
  if (LdapDnFirstRdn(raw.dn, rdn) != kOk) return;  // its parent is marked for it already
  if (entryBytes_ + rdn.size() >= SubtreeTally::kMaxEntryBytes) {
    snap_.entriesComplete = false;
    return;
  }
  EntryIdentity id;
  if (!raw.identity.empty()) {
    id = IdentityFrom(raw.identity);
  } else {
    RdnPath path;
    if (LdapDnToPath(raw.dn, path) != kOk) return;
    id = IdentityFromName(JoinDotted(path));
  }
  TallyEntry entry;
  entry.id = id;
  entry.cls = cls;
  entry.nameAt = static_cast<uint32_t>(snap_.entryNames.size());
  entry.nameSize = static_cast<uint32_t>(rdn.size());
  snap_.entryNames += rdn;
  node.entries.push_back(entry);
  entryBytes_ += rdn.size() + sizeof(TallyEntry);
}

void SnapshotBuilder::Reference(const std::string& localDn, DirStatus status) {
  std::string normal = NormalDn(localDn);
  if (normal == snap_.top || !DnWithin(normal, snap_.top)) return;
  if (referenced_.count(normal) != 0 || snap_.records.count(normal) != 0) return;
  AddRecord(normal, localDn, kReferralClass);
  uint32_t cls = Intern(kReferralClass);
  referenced_.emplace(normal, cls);
  Snapshot::Node& parent = snap_.nodes[std::string(ParentDn(normal))];
  lastNode_ = nullptr;  // the map may have moved
  ++parent.count;
  Tally(parent, cls, 1);
  if (status != kOk) Incomplete(normal, status);
}

void SnapshotBuilder::IncompleteBelow(const std::string& normalTop, DirStatus status) {
  Incomplete(normalTop, status);
  for (const auto& [normal, record] : snap_.records) {
    if (DnWithin(normal, normalTop)) Incomplete(normal, status);
  }
  lastNode_ = nullptr;
}

void SnapshotBuilder::Add(const RawEntry& raw) {
  if (full_) return;
  // Checked before, not after, the entry: what the builder holds stays within the limit.
  if (snap_.records.size() >= most_ || snap_.nodes.size() >= most_ ||
      snap_.classes.size() >= kMaxClasses || keptBytes_ >= kMaxKeptBytes) {
    full_ = true;
    return;
  }
  size_t before = snap_.records.size() + snap_.nodes.size();
  AddEntry(raw);
  // Each container or parent kept holds its DN a few times over (the maps' keys, the order):
  // long names fill memory long before many containers do.
  keptBytes_ += (snap_.records.size() + snap_.nodes.size() - before) * (2 * raw.dn.size() + 64);
}

void SnapshotBuilder::AddEntry(const RawEntry& raw) {
  if (!raw.refs.empty() &&
      std::any_of(raw.classes.begin(), raw.classes.end(),
                  [](const std::string& c) { return EqualsNoCase(c, kReferralClass); })) {
    referrals_.emplace_back(raw.dn, raw.refs.front());
    return;
  }
  // Most DNs are plain: looked at once, for the normal form and for the name check below.
  const bool plain = PlainDn(raw.dn);
  std::string normal = plain ? FoldCase(raw.dn) : NormalDn(raw.dn);
  std::string objectClass = StructuralClass(raw.structural, raw.classes);
  if (!referenced_.empty()) {
    // A part's own top entry: counted already, by the reference that led to it.
    if (auto it = referenced_.find(normal); it != referenced_.end()) {
      Snapshot::Node& parent = snap_.nodes[std::string(ParentDn(normal))];
      lastNode_ = nullptr;
      Tally(parent, it->second, -1);
      uint32_t cls = Intern(objectClass);
      Tally(parent, cls, 1);
      if (snap_.hasEntries) Keep(parent, raw, cls);
      snap_.records[normal].objectClass = objectClass;
      referenced_.erase(it);
      return;
    }
  }
  if (!watched_.empty()) {
    auto it = watched_.find(normal);
    if (it != watched_.end()) {
      if (it->second) return;  // a naming context searched twice
      it->second = true;
    }
  }
  if (normal == snap_.top) {
    sawTop_ = true;
    AddRecord(normal, raw.dn, objectClass);
    return;
  }
  if (!DnWithin(normal, snap_.top)) return;
  if (progress_ && ++added_ % 4096 == 0) progress_(added_);
  std::string_view parent = ParentDn(normal);
  // Added, not assigned: one parent may come in several spellings.
  if (lastNode_ == nullptr || parent != lastParent_) {
    lastParent_.assign(parent);
    lastNode_ = &snap_.nodes[lastParent_];
    // A parent that is no container by its class (a computer holding a RID set): keep how its
    // name is spelt, its class is read at the end.
    if (lastParent_ != snap_.top && snap_.records.count(lastParent_) == 0) {
      std::string_view rawParent = ParentDn(raw.dn);
      orphans_.emplace(lastParent_, std::string(rawParent));
    }
  }
  Snapshot::Node& node = *lastNode_;
  ++node.count;
  uint32_t cls = Intern(objectClass);
  Tally(node, cls, 1);
  if (snap_.hasEntries) Keep(node, raw, cls);
  if (AnyContainerClass(raw.classes)) {
    AddRecord(normal, raw.dn, objectClass);
    return;
  }
  // A leaf's name is checked only where it could fail: a plain DN always names itself.
  std::string rdn;
  if (!plain && LdapDnFirstRdn(raw.dn, rdn) != kOk) {
    Incomplete(lastParent_, kErrBadName);
  }
}

void SnapshotBuilder::AskCounts(const std::vector<NamedCount>& counts) {
  for (const NamedCount& c : counts) snap_.counts.push_back(CountColumn{c.name, c.filter, kOk, {}});
}

void SnapshotBuilder::Match(uint32_t count, std::string_view rawDn) {
  // Matches come in runs of siblings, as entries do: a parent spelt as the one before is the same
  // node, found without normalising the name again.
  if (count >= lastMatch_.size()) lastMatch_.resize(count + 1);
  LastMatch& last = lastMatch_[count];
  std::string_view rawParent = ParentDn(rawDn);
  if (last.node != nullptr && rawParent == last.rawParent) {
    ++*last.slot(count);
    return;
  }
  last.node = nullptr;
  std::string normal = NormalDn(rawDn);
  // The top itself is no entry below it, as in the class columns.
  if (normal == snap_.top || !DnWithin(normal, snap_.top)) return;
  std::string parent(ParentDn(normal));
  auto it = snap_.nodes.find(parent);
  if (it == snap_.nodes.end()) {
    // Matches come before the entries of their parent's listing, or the tree changed; either way
    // a node, within the same bound as the snapshot's own.
    if (full_ || snap_.nodes.size() >= most_) {
      return CountFailed(count, kErrTooLarge, "");
    }
    it = snap_.nodes.emplace(std::move(parent), Snapshot::Node()).first;
    lastNode_ = nullptr;
  }
  last.node = &it->second;
  last.rawParent.assign(rawParent);
  ++*last.slot(count);
}

uint32_t* SnapshotBuilder::LastMatch::slot(uint32_t count) {
  for (auto& [index, n] : node->byCount) {
    if (index == count) return &n;
  }
  node->byCount.emplace_back(count, 0);
  return &node->byCount.back().second;
}

void SnapshotBuilder::CountFailed(uint32_t count, DirStatus status, const std::string& cause) {
  CountColumn& column = snap_.counts[count];
  if (column.status != kOk) return;
  column.status = status;
  column.cause = cause;
}

void SnapshotBuilder::ForgetMatches(uint32_t count) {
  lastMatch_.clear();
  for (auto& [key, node] : snap_.nodes) {
    auto& by = node.byCount;
    by.erase(std::remove_if(by.begin(), by.end(), [&](const auto& p) { return p.first == count; }),
             by.end());
  }
}

void SnapshotBuilder::Unreadable(DirStatus status) {
  Incomplete(snap_.top, status);
}

void SnapshotBuilder::Incomplete(const std::string& parent, DirStatus status) {
  if (snap_.nodes.count(parent) == 0) lastNode_ = nullptr;  // the map may move its nodes
  Snapshot::Node& node = snap_.nodes[parent];
  if (node.status == kOk) node.status = status;
}

bool SnapshotBuilder::Saw(const std::string& dn) const {
  auto it = watched_.find(NormalDn(dn));
  return it != watched_.end() && it->second;
}

void SnapshotBuilder::Classify(const std::string& normal, const EntryRecord& read) {
  auto it = orphans_.find(normal);
  if (it == orphans_.end()) return;
  orphans_.erase(it);
  EntryRecord record = read;
  record.flags = kEntryFlagContainer;
  record.childCount = 0;
  if (snap_.records.emplace(normal, std::move(record)).second) order_.push_back(normal);
}


Snapshot SnapshotBuilder::Finish() {
  // Holders whose class could not be read are still containers: what they hold is counted.
  std::unordered_map<std::string, std::string> left = std::move(orphans_);
  orphans_.clear();
  for (auto& [normal, raw] : left) {
    if (DnWithin(normal, snap_.top)) AddRecord(normal, raw, "");
  }
  for (const std::string& key : order_) {
    if (key != snap_.top) {
      snap_.nodes[std::string(ParentDn(key))].containers.push_back(snap_.records[key]);
    }
  }
  order_.clear();
  return std::move(snap_);
}

void TallyFromSnapshot(const Snapshot& snap, const std::string& topName, SubtreeTally& out) {
  out = SubtreeTally();
  out.hasEntries = snap.hasEntries;
  out.entriesComplete = snap.entriesComplete;
  out.AddNode(-1, topName);
  // Each container's node, made after its parent's; a container whose parent is no entry of the
  // snapshot (none should be) hangs below the top rather than being lost.
  std::unordered_map<std::string, uint32_t> index{{snap.top, 0}};
  std::vector<std::string_view> chain;
  for (const auto& [key, record] : snap.records) {
    if (index.count(key)) continue;
    chain.clear();
    std::string_view at = key;
    while (!index.count(std::string(at))) {
      chain.push_back(at);
      std::string_view parent = ParentDn(at);
      if (parent.empty() || parent == at || !snap.records.count(std::string(parent))) {
        if (!index.count(std::string(parent))) parent = snap.top;
      }
      at = parent;
    }
    uint32_t parentNode = index[std::string(at)];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      std::string child(*it);
      uint32_t node = out.AddNode(static_cast<int32_t>(parentNode), snap.records.at(child).name);
      index.emplace(std::move(child), node);
      parentNode = node;
    }
  }
  out.counts = snap.counts;
  for (const auto& [key, node] : snap.nodes) {
    auto it = index.find(key);
    if (it == index.end()) {
      // Matches below an entry the subtree's own search did not see hold entries: the tree
      // changed between the searches, and the count would leave them out.
      for (const auto& [count, n] : node.byCount) {
        out.CountIncomplete(count, kErrServer,
                            "the tree changed between the searches (matches below an entry "
                            "that holds none)");
      }
      continue;
    }
    for (const auto& [cls, count] : node.byClass) out.Count(it->second, snap.classes[cls], count);
    for (const auto& [count, n] : node.byCount) out.Match(it->second, count, n);
    out.Incomplete(it->second, node.status);
    for (const TallyEntry& e : node.entries) {
      out.KeepEntry(it->second, snap.classes[e.cls], e.id,
                    std::string_view(snap.entryNames).substr(e.nameAt, e.nameSize));
    }
  }
}

namespace {

const char* const kSnapshotAttrs[] = {"structuralObjectClass", "objectClass", "ref", nullptr};
// Whichever of them the server keeps: OpenLDAP and most others entryUUID (RFC 4530), Active
// Directory objectGUID (16 bytes), 389 DS nsUniqueId. An attribute a server lacks costs nothing.
const char* const kSnapshotEntryAttrs[] = {"structuralObjectClass", "objectClass", "ref",
                                           "entryUUID", "objectGUID", "nsUniqueId", nullptr};

}  // namespace

SearchRequest SubtreeRequest(const std::string& dn, bool paged, bool entries) {
  SearchRequest request;
  request.base = dn;
  request.scope = LDAP_SCOPE_SUBTREE;
  request.attrs = entries ? kSnapshotEntryAttrs : kSnapshotAttrs;
  request.paged = paged;
  request.referralsAsEntries = true;
  return request;
}

int SearchSubtree(LDAP* ld, LdapLease* lease, const std::string& dn, WaitLimit timeout,
                  SnapshotBuilder& builder, bool paged, std::vector<std::string>& references) {
  SearchStream search(ld, lease, SubtreeRequest(dn, paged, builder.KeepsEntries()), timeout);
  RawEntry raw;
  while (true) {
    LDAPMessage* entry = nullptr;
    if (int rc = search.Next(entry); rc != LDAP_SUCCESS) return rc;
    if (entry == nullptr) {
      references.insert(references.end(), search.References().begin(),
                        search.References().end());
      return LDAP_SUCCESS;
    }
    if (DirStatus s = ReadRawEntry(ld, entry, raw); s != kOk) {
      builder.Unreadable(s);
    } else {
      builder.Add(raw);
      if (builder.Full()) return kLdapTooLarge;
    }
  }
}

SearchRequest CountRequest(const std::string& dn, const std::string& filter, bool paged) {
  SearchRequest request = SearchRequest::Names(dn, LDAP_SCOPE_SUBTREE, filter);
  request.paged = paged;
  return request;
}

int CountSubtree(LDAP* ld, LdapLease* lease, const std::string& dn, WaitLimit timeout,
                 SnapshotBuilder& builder, uint32_t count, const ReferralPart* part) {
  SearchStream search(ld, lease, CountRequest(dn, builder.Counts()[count].filter, true), timeout);
  while (true) {
    LDAPMessage* entry = nullptr;
    if (int rc = search.Next(entry); rc != LDAP_SUCCESS) {
      if (rc != LDAP_USER_CANCELLED) {
        std::string why = search.Diagnostic();
        if (why.empty()) why = ldap_err2string(rc);
        builder.CountFailed(count, MapLdapError(rc), why);
      }
      return rc;
    }
    if (entry == nullptr) return LDAP_SUCCESS;
    char* name = ldap_get_dn(ld, entry);
    if (name == nullptr) {
      builder.CountFailed(count, kErrServer, "an entry came without a readable name");
      continue;
    }
    std::string raw(name);
    ldap_memfree(name);
    builder.Match(count, part != nullptr ? Referrals::ToTree(part, raw) : raw);
  }
}

bool RefusedWhole(int rc) {
  return rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED ||
         rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_UNWILLING_TO_PERFORM;
}

}  // namespace qm
