// Building the subtree snapshot from subtree searches.
#include "LdapSnapshot.h"

#include <functional>
#include <string_view>
#include <unordered_set>

#include "DirClient.h"
#include "DirNames.h"
#include "EntryClasses.h"
#include "LdapDn.h"
#include "LdapSearch.h"
#include "WaitHook.h"

namespace qm {

bool Snapshot::Covers(const std::string& dn) const {
  return DnWithin(dn, top);
}

SnapshotBuilder::SnapshotBuilder(const std::string& topDn) {
  snap_.top = NormalDn(topDn);
}

uint32_t SnapshotBuilder::Intern(const std::string& objectClass) {
  auto [it, added] = classIndex_.emplace(objectClass, static_cast<uint32_t>(classes_.size()));
  if (added) classes_.push_back(objectClass);
  return it->second;
}

void SnapshotBuilder::AddRecord(const std::string& normal, std::string_view rawDn,
                                const std::string& objectClass) {
  EntryRecord record;
  if (LdapDnFirstRdn(rawDn, record.name) != kOk) return;
  record.objectClass = objectClass;
  record.flags = kEntryFlagContainer;
  if (snap_.records.emplace(normal, std::move(record)).second) order_.push_back(normal);
}

void SnapshotBuilder::Add(const RawEntry& raw) {
  std::string normal = NormalDn(raw.dn);
  std::string objectClass = StructuralClass(raw.structural, raw.classes);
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
  // Added, not assigned: one parent may come in several spellings.
  ++snap_.nodes[std::string(ParentDn(normal))].count;
  if (AnyContainerClass(raw.classes)) {
    AddRecord(normal, raw.dn, objectClass);
    return;
  }
  leaves_.push_back({std::hash<std::string_view>()(normal), static_cast<uint32_t>(rawDns_.size()),
                     static_cast<uint32_t>(raw.dn.size()), Intern(objectClass)});
  rawDns_ += raw.dn;
}

bool SnapshotBuilder::Saw(const std::string& dn) const {
  auto it = watched_.find(NormalDn(dn));
  return it != watched_.end() && it->second;
}

Snapshot SnapshotBuilder::Finish() {
  // Entries of other classes that hold entries are containers too.
  std::unordered_set<uint64_t> parents;
  for (const auto& [key, node] : snap_.nodes) {
    if (snap_.records.count(key) == 0) parents.insert(std::hash<std::string_view>()(key));
  }
  for (const Leaf& leaf : leaves_) {
    if (parents.count(leaf.hash) == 0) continue;
    std::string_view raw(rawDns_.data() + leaf.offset, leaf.length);
    std::string normal = NormalDn(raw);
    if (snap_.nodes.count(normal) != 0) AddRecord(normal, raw, classes_[leaf.objectClass]);
  }
  leaves_.clear();
  rawDns_.clear();
  for (const std::string& key : order_) {
    if (key != snap_.top) {
      snap_.nodes[std::string(ParentDn(key))].containers.push_back(snap_.records[key]);
    }
  }
  order_.clear();
  return std::move(snap_);
}

namespace {

const char* const kSnapshotAttrs[] = {"structuralObjectClass", "objectClass", nullptr};

int SearchPaged(LDAP* ld, const std::string& dn, struct timeval timeout, SnapshotBuilder& builder) {
  PagedSearch search(ld, dn, LDAP_SCOPE_SUBTREE, kSnapshotAttrs, false, timeout);
  RawEntry raw;
  while (!search.Done()) {
    LDAPMessage* page = nullptr;
    if (int rc = search.Next(page); rc != LDAP_SUCCESS) return rc;
    for (LDAPMessage* e = ldap_first_entry(ld, page); e != nullptr; e = ldap_next_entry(ld, e)) {
      if (ReadRawEntry(ld, e, raw) == kOk) builder.Add(raw);
      CallWaitHook();
    }
  }
  return LDAP_SUCCESS;
}

// One search without paging, read as its entries arrive. The time-out is for the wait for the
// next ones, not for the whole search, so no time limit is sent: the server's own applies.
int SearchWhole(LDAP* ld, const std::string& dn, struct timeval timeout, SnapshotBuilder& builder) {
  int msgid = -1;
  int rc =
      ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                      const_cast<char**>(kSnapshotAttrs), 0, nullptr, nullptr, nullptr, 0, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  RawEntry raw;
  while (true) {
    MessageOwner arrived;
    // One message a call: a burst that arrived at once is read with the window's events between.
    int got = WaitResult(ld, msgid, LDAP_MSG_ONE, timeout, &arrived.msg);
    if (got <= 0) return WaitFailed(ld, msgid, got);
    for (LDAPMessage* m = ldap_first_message(ld, arrived.msg); m != nullptr;
         m = ldap_next_message(ld, m)) {
      int type = ldap_msgtype(m);
      if (type == LDAP_RES_SEARCH_ENTRY) {
        if (ReadRawEntry(ld, m, raw) == kOk) builder.Add(raw);
        CallWaitHook();
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        if (ldap_parse_result(ld, m, &rc, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS) {
          return LDAP_OTHER;
        }
        return rc;
      }
    }
  }
}

}  // namespace

int SearchSubtree(LDAP* ld, const std::string& dn, struct timeval timeout, SnapshotBuilder& builder,
                  bool paged) {
  return paged ? SearchPaged(ld, dn, timeout, builder) : SearchWhole(ld, dn, timeout, builder);
}

bool RefusedWhole(int rc) {
  return rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED ||
         rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_UNWILLING_TO_PERFORM;
}

}  // namespace qm
