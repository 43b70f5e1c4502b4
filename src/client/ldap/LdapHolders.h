// Which entries of a listing hold entries, on servers that do not say so per entry (Active
// Directory offers neither hasSubordinates nor a count). One extra subtree search under the listed
// container finds them. On Active Directory its filter asks only for the classes that the schema
// lets sit below the classes found in the listing (a RID set below a computer, DNS records below a
// zone), which the server answers from its class index at little cost.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ClientStatus.h"
#include "LdapWait.h"

namespace qm {

class LdapLease;

class LdapHolders {
 public:
  // Reads the classes from Active Directory's schema partition (classSchema entries). Without
  // them every entry below the container is looked at: correct, but slower. A schema that could
  // not be read whole is forgotten, since a partial one would miss holders; the failure is
  // returned.
  DirStatus LoadSchema(LDAP* ld, LdapLease* lease, const std::string& schemaDn,
                       WaitLimit timeout);
  bool HasSchema() const { return !superiors_.empty(); }
  // The filter for entries that may sit below entries of these classes; empty when none may.
  std::string FilterFor(const std::set<std::string>& parentClasses) const;
  // Adds the normal DNs of the entries directly below `dn` that hold entries, among those of the
  // given classes. Returns an LDAP result code.
  int Find(LDAP* ld, LdapLease* lease, const std::string& dn, WaitLimit timeout,
           const std::set<std::string>& parentClasses, std::unordered_set<std::string>& out) const;

 private:
  std::set<std::string> Ancestry(const std::string& name) const;
  std::map<std::string, std::string> superclass_;              // folded names
  std::map<std::string, std::vector<std::string>> superiors_;  // possible parents, inherited
};

}  // namespace qm
