// The schema's possible parents of each class, and the search for the entries that hold entries.
#include "LdapHolders.h"

#include <optional>

#include "DirNames.h"
#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapSearch.h"
#include "LdapSession.h"

namespace qm {

// Works out from class definitions which classes can sit below given ones, then searches a subtree
// for such entries and collects their parents. LoadSchema fills one map with each class's
// superclass and another with its possible parents, inherited ones merged in. Ancestry walks the
// first map for both LoadSchema and FilterFor; FilterFor turns the second into the filter that
// Find sends. Class names are folded before they are stored or compared, so lookups do not depend
// on the case the server used.
std::set<std::string> LdapHolders::Ancestry(const std::string& name) const {
  std::set<std::string> out;
  std::string at = FoldCase(name);
  // The set starts with the class itself. A name already in it ends the walk, so a cycle in the
  // definitions cannot loop.
  for (int depth = 0; depth < 64 && !at.empty() && out.insert(at).second; ++depth) {
    auto it = superclass_.find(at);
    at = it == superclass_.end() ? "" : it->second;
  }
  return out;
}

DirStatus LdapHolders::LoadSchema(LDAP* ld, LdapLease* lease, const std::string& schemaDn,
                                  WaitLimit timeout) {
  static const char* const attrs[] = {
      "lDAPDisplayName", "subClassOf",           "possSuperiors", "systemPossSuperiors",
      "auxiliaryClass",  "systemAuxiliaryClass", nullptr};
  struct Own {
    std::vector<std::string> superiors, auxiliaries;
  };
  std::map<std::string, Own> own;
  superclass_.clear();
  superiors_.clear();
  SearchRequest request;
  request.base = schemaDn;
  request.scope = LDAP_SCOPE_ONELEVEL;
  request.filter = "(objectClass=classSchema)";
  request.attrs = attrs;
  // At once: Samba takes several times as long for the same classes in pages. A server whose
  // limit is below the number of classes refuses that, and is asked in pages.
  std::optional<SearchStream> search;
  search.emplace(ld, lease, request, timeout);
  while (true) {
    LDAPMessage* e = nullptr;
    int rc = search->Next(e);
    if (rc == LDAP_SIZELIMIT_EXCEEDED && !request.paged) {
      search.reset();
      own.clear();
      superclass_.clear();
      request.paged = true;
      search.emplace(ld, lease, request, timeout);
      continue;
    }
    if (rc != LDAP_SUCCESS) {
      superclass_.clear();
      return MapLdapError(rc);
    }
    if (e == nullptr) break;
    {
      std::vector<std::string> name = Values(ld, e, "lDAPDisplayName");
      if (name.empty()) continue;
      std::string key = FoldCase(name.front());
      std::vector<std::string> sup = Values(ld, e, "subClassOf");
      if (!sup.empty() && FoldCase(sup.front()) != key) superclass_[key] = FoldCase(sup.front());
      Own& o = own[key];
      for (const char* attr : {"possSuperiors", "systemPossSuperiors"}) {
        for (const std::string& v : Values(ld, e, attr)) o.superiors.push_back(FoldCase(v));
      }
      for (const char* attr : {"auxiliaryClass", "systemAuxiliaryClass"}) {
        for (const std::string& v : Values(ld, e, attr)) o.auxiliaries.push_back(FoldCase(v));
      }
    }
  }
  // Possible parents are inherited from the classes a class derives from and its auxiliaries.
  for (const auto& [name, o] : own) {
    std::vector<std::string>& all = superiors_[name];
    for (const std::string& c : Ancestry(name)) {
      auto it = own.find(c);
      if (it == own.end()) continue;
      all.insert(all.end(), it->second.superiors.begin(), it->second.superiors.end());
      for (const std::string& aux : it->second.auxiliaries) {
        auto ax = own.find(aux);
        if (ax != own.end())
          all.insert(all.end(), ax->second.superiors.begin(), ax->second.superiors.end());
      }
    }
  }
  return kOk;
}

std::string LdapHolders::FilterFor(const std::set<std::string>& parentClasses) const {
  if (superiors_.empty()) return "(objectClass=*)";
  // A parent of class P admits children that name P, or a class P derives from, as superior.
  std::set<std::string> admitting;
  for (const std::string& p : parentClasses) {
    for (const std::string& a : Ancestry(p)) admitting.insert(a);
  }
  std::string filter;
  int count = 0;
  for (const auto& [name, superiors] : superiors_) {
    for (const std::string& s : superiors) {
      if (admitting.count(s) == 0) continue;
      filter += "(objectClass=" + name + ")";
      ++count;
      break;
    }
  }
  // One admitted class a gives (objectClass=a), two give (|(objectClass=a)(objectClass=b)); an
  // empty string tells Find to skip the search.
  if (count == 0) return {};
  return count == 1 ? filter : "(|" + filter + ")";
}

int LdapHolders::Find(LDAP* ld, LdapLease* lease, const std::string& dn, WaitLimit timeout,
                      const std::set<std::string>& parentClasses,
                      std::unordered_set<std::string>& out) const {
  std::string filter = FilterFor(parentClasses);
  if (filter.empty()) return LDAP_SUCCESS;  // nothing can sit below entries of these classes
  std::string top = NormalDn(dn);
  SearchStream search(ld, lease, SearchRequest::Names(dn, LDAP_SCOPE_SUBTREE, filter), timeout);
  while (true) {
    LDAPMessage* e = nullptr;
    if (int rc = search.Next(e); rc != LDAP_SUCCESS) return rc;
    if (e == nullptr) break;
    {
      LdapStringOwner raw(ldap_get_dn(ld, e));
      // Skipping the entry could leave its parent out unnoticed, so the search fails instead.
      if (!raw) return LDAP_DECODING_ERROR;
      std::string normal = NormalDn(raw.get());
      std::string_view parent = ParentDn(normal);
      // Picks entries exactly two levels down: with top dc=x, cn=a,ou=b,dc=x adds ou=b,dc=x, while
      // ou=b,dc=x itself and anything deeper add nothing.
      if (!parent.empty() && ParentDn(parent) == top) out.emplace(parent);
    }
  }
  return LDAP_SUCCESS;
}

}  // namespace qm
