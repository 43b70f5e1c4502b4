// Building the subtree snapshot from one search.
#include "LdapSnapshot.h"

#include <string_view>

#include "DirClient.h"
#include "DirNames.h"
#include "EntryClasses.h"
#include "LdapSearch.h"

namespace qm {

namespace {

// The parent part of a raw DN: everything after its first unescaped ",".
std::string_view ParentOf(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',') {
      return dn.substr(i + 1);
    }
  }
  return {};
}

}  // namespace

std::string NormalDn(const std::string& dn) {
  char* out = nullptr;
  if (ldap_dn_normalize(dn.c_str(), LDAP_DN_FORMAT_LDAPV3, &out, LDAP_DN_FORMAT_LDAPV3) !=
      LDAP_SUCCESS) {
    return FoldCase(dn);
  }
  std::string normal = FoldCase(out != nullptr ? out : "");
  ldap_memfree(out);
  return normal;
}

bool Snapshot::Covers(const std::string& dn) const {
  return dn == top ||
         (dn.size() > top.size() && dn.compare(dn.size() - top.size(), top.size(), top) == 0 &&
          dn[dn.size() - top.size() - 1] == ',');
}

// Entries are matched by the DNs as the server writes them (a child's DN ends in its parent's,
// spelt the same way); only parents and containers are normalised, once each.
int TakeSnapshot(LDAP* ld, const std::string& dn, struct timeval timeout, Snapshot& out) {
  struct Seen {
    std::string dn;
    std::string objectClass;
    bool containerClass;
  };
  std::vector<Seen> seen;
  std::unordered_map<std::string, uint32_t> children;  // raw parent DN -> entries below
  static const char* const attrs[] = {"structuralObjectClass", "objectClass", nullptr};
  PagedSearch search(ld, dn, LDAP_SCOPE_SUBTREE, attrs, false, timeout);
  RawEntry raw;
  while (!search.Done()) {
    LDAPMessage* page = nullptr;
    if (int rc = search.Next(page); rc != LDAP_SUCCESS) return rc;
    for (LDAPMessage* e = ldap_first_entry(ld, page); e != nullptr; e = ldap_next_entry(ld, e)) {
      if (ReadRawEntry(ld, e, raw) != kOk) continue;
      if (!seen.empty()) ++children[std::string(ParentOf(raw.dn))];  // the first is the top
      seen.push_back({std::move(raw.dn), StructuralClass(raw.structural, raw.classes),
                      AnyContainerClass(raw.classes)});
    }
  }
  if (seen.empty()) return LDAP_NO_SUCH_OBJECT;

  Snapshot snap;
  snap.top = NormalDn(dn);
  snap.taken = std::chrono::steady_clock::now();
  std::unordered_map<std::string, std::string> normal;  // raw parent DN -> normal DN
  for (const auto& [parent, count] : children) {
    std::string key = NormalDn(parent);
    normal.emplace(parent, key);
    snap.nodes[key].count = count;
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    const Seen& entry = seen[i];
    bool hasChildren = children.count(entry.dn) != 0;
    if (!entry.containerClass && !hasChildren) continue;
    RdnPath path;
    if (LdapDnToPath(entry.dn, path) != kOk || path.empty()) continue;
    EntryRecord record;
    record.name = path.front();
    record.objectClass = entry.objectClass;
    record.flags = kEntryFlagContainer;
    std::string key = hasChildren ? normal[entry.dn] : NormalDn(entry.dn);
    if (i > 0) {
      auto parent = normal.find(std::string(ParentOf(entry.dn)));
      if (parent != normal.end()) snap.nodes[parent->second].containers.push_back(record);
    }
    snap.records.emplace(key, std::move(record));
  }
  out = std::move(snap);
  return LDAP_SUCCESS;
}

}  // namespace qm
