// Naming contexts and the virtual levels above them.
#include "LdapNamingContexts.h"

#include <algorithm>
#include <set>

#include "DirClient.h"
#include "EntryClasses.h"
#include "LdapEntries.h"
#include "LdapOwners.h"
#include "LdapSearch.h"
#include "LdapSession.h"

namespace qm {

namespace {

// Paths run leaf first, so a suffix is an ancestor or the path itself. An empty suffix matches
// every path.
bool EndsWith(const RdnPath& path, const RdnPath& suffix) {
  // Without this test the unsigned subtraction below would wrap and index outside the path.
  if (suffix.size() > path.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (!EqualsNoCase(path[path.size() - suffix.size() + i], suffix[i])) return false;
  }
  return true;
}

}  // namespace

SearchRequest LdapNamingContexts::Request() {
  // Static, so that the array outlives this call for a request that keeps the pointer.
  static const char* const attrs[] = {"namingContexts", "schemaNamingContext", nullptr};
  SearchRequest request;
  request.base = "";
  request.scope = LDAP_SCOPE_BASE;
  request.attrs = attrs;
  return request;
}

DirStatus LdapNamingContexts::Read(LDAP* ld, LdapLease* lease, const std::string& base,
                                   WaitLimit timeout) {
  SearchStream search(ld, lease, Request(), timeout);
  return ReadFrom(ld, search, base);
}

DirStatus LdapNamingContexts::ReadFrom(LDAP* ld, SearchStream& search, const std::string& base) {
  // Cleared first, so a failed read leaves no roots or schema DN from an earlier one.
  roots_.clear();
  schemaDn_.clear();
  std::vector<std::string> contexts;
  // Goes on after the entry until Next yields null, so the search's final result is read as well.
  while (true) {
    LDAPMessage* dse = nullptr;
    int rc = search.Next(dse);
    // A server may hide its root DSE; then only a configured base shows anything.
    if (rc == LDAP_NO_SUCH_OBJECT) break;
    if (rc != LDAP_SUCCESS) return MapLdapError(rc);
    if (dse == nullptr) break;
    std::vector<std::string> schema = Values(ld, dse, "schemaNamingContext");
    if (!schema.empty()) schemaDn_ = schema.front();
    contexts = Values(ld, dse, "namingContexts");
  }
  // A configured base replaces the server's contexts, though the schema DN read above stays. A
  // base that cannot be parsed fails the call, whereas a bad context below is just skipped.
  if (!base.empty()) {
    RdnPath path;
    if (LdapDnToPath(base, path) != kOk) return kErrBadName;
    roots_.push_back(path);
    return kOk;
  }
  for (const std::string& nc : contexts) {
    RdnPath path;
    // An empty root would be a suffix of every path, making Within true everywhere.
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
  // Comes before the ancestor test: a context that holds another one is a real entry, not a
  // virtual level.
  if (Within(path)) return false;
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const RdnPath& r) { return r.size() > path.size() && EndsWith(r, path); });
}

std::vector<RdnPath> LdapNamingContexts::VirtualChildren(const RdnPath& path) const {
  std::vector<RdnPath> children;
  std::set<std::string> seen;
  for (const RdnPath& r : roots_) {
    if (r.size() <= path.size() || !EndsWith(r, path)) continue;
    // Keeps the last path.size() + 1 RDNs, one level below `path`. With roots dc=a,dc=com and
    // dc=b,dc=com, the empty path gives dc=com from both.
    RdnPath child(r.end() - static_cast<ptrdiff_t>(path.size()) - 1, r.end());
    // Compared without case, so a level shared by several roots is listed once, in the first
    // root's spelling.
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
  // Stable, so contexts of equal depth keep the order of roots_.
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

bool LdapNamingContexts::Names(const std::string& url, const std::string& base) const {
  UrlOwner desc;
  if (ldap_url_parse(url.c_str(), desc.out()) != LDAP_URL_SUCCESS || !desc) return false;
  if (desc.get()->lud_dn == nullptr) return false;
  RdnPath path;
  RdnPath top;
  // Only a DN strictly below the base counts; the base itself is refused.
  if (LdapDnToPath(desc.get()->lud_dn, path) != kOk || path.empty() ||
      LdapDnToPath(base, top) != kOk || path.size() <= top.size() || !EndsWith(path, top)) {
    return false;
  }
  return std::any_of(roots_.begin(), roots_.end(), [&](const RdnPath& r) {
    // Equal length plus a matching suffix means the same path, ignoring case.
    return r.size() == path.size() && EndsWith(path, r);
  });
}

EntryRecord LdapNamingContexts::VirtualRecord(const RdnPath& path) const {
  EntryRecord e;
  // The empty path has no front RDN to take a class from, so it gets a fixed one.
  e.objectClass = path.empty() ? "[Root]" : ClassForRdn(path.front());
  e.flags = kEntryFlagContainer;
  e.childCount = static_cast<uint32_t>(VirtualChildren(path).size());
  return e;
}

}  // namespace qm
