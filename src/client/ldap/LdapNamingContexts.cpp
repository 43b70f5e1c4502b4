// Naming contexts and the virtual levels above them.
#include "LdapNamingContexts.h"

#include <algorithm>
#include <set>

#include "DirClient.h"
#include "EntryClasses.h"
#include "LdapSearch.h"
#include "LdapSession.h"

namespace qm {

namespace {

bool EndsWith(const RdnPath& path, const RdnPath& suffix) {
  if (suffix.size() > path.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (!EqualsNoCase(path[path.size() - suffix.size() + i], suffix[i])) return false;
  }
  return true;
}

}  // namespace

DirStatus LdapNamingContexts::Read(LDAP* ld, const std::string& base, struct timeval timeout) {
  const char* attrs[] = {"namingContexts", "schemaNamingContext", nullptr};
  MessageOwner res;
  int msgid = -1;
  int rc = ldap_search_ext(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", const_cast<char**>(attrs), 0,
                           nullptr, nullptr, &timeout, 1, &msgid);
  if (rc == LDAP_SUCCESS) rc = Finish(ld, msgid, timeout, res);
  if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) return MapLdapError(rc);
  roots_.clear();
  schemaDn_.clear();
  if (LDAPMessage* dse = res.msg != nullptr ? ldap_first_entry(ld, res.msg) : nullptr) {
    std::vector<std::string> schema = Values(ld, dse, "schemaNamingContext");
    if (!schema.empty()) schemaDn_ = schema.front();
  }
  if (!base.empty()) {
    RdnPath path;
    if (LdapDnToPath(base, path) != kOk) return kErrBadName;
    roots_.push_back(path);
    return kOk;
  }
  LDAPMessage* entry = res.msg != nullptr ? ldap_first_entry(ld, res.msg) : nullptr;
  if (entry == nullptr) return kOk;
  for (const std::string& nc : Values(ld, entry, "namingContexts")) {
    RdnPath path;
    if (LdapDnToPath(nc, path) == kOk && !path.empty()) roots_.push_back(path);
  }
  return kOk;
}

bool LdapNamingContexts::Within(const RdnPath& path) const {
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const RdnPath& r) { return EndsWith(path, r); });
}

bool LdapNamingContexts::IsVirtual(const RdnPath& path) const {
  if (path.empty()) return true;
  if (Within(path)) return false;
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const RdnPath& r) { return r.size() > path.size() && EndsWith(r, path); });
}

std::vector<RdnPath> LdapNamingContexts::VirtualChildren(const RdnPath& path) const {
  std::vector<RdnPath> children;
  std::set<std::string> seen;
  for (const RdnPath& r : roots_) {
    if (r.size() <= path.size() || !EndsWith(r, path)) continue;
    RdnPath child(r.end() - static_cast<ptrdiff_t>(path.size()) - 1, r.end());
    if (seen.insert(FoldCase(JoinDotted(child))).second) children.push_back(child);
  }
  return children;
}

std::vector<RdnPath> LdapNamingContexts::NestedBelow(const RdnPath& path) const {
  std::vector<RdnPath> out;
  if (IsVirtual(path)) return out;  // the virtual levels list naming contexts already
  for (const RdnPath& r : roots_) {
    if (r.size() > path.size() && EndsWith(r, path)) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RdnPath& a, const RdnPath& b) { return a.size() < b.size(); });
  return out;
}

std::vector<RdnPath> LdapNamingContexts::NestedChildren(const RdnPath& path) const {
  std::vector<RdnPath> out;
  for (RdnPath& r : NestedBelow(path)) {
    if (r.size() == path.size() + 1) out.push_back(std::move(r));
  }
  return out;
}

EntryRecord LdapNamingContexts::VirtualRecord(const RdnPath& path) const {
  EntryRecord e;
  e.objectClass = path.empty() ? "[Root]" : ClassForRdn(path.front());
  e.flags = kEntryFlagContainer;
  e.childCount = static_cast<uint32_t>(VirtualChildren(path).size());
  return e;
}

}  // namespace qm
