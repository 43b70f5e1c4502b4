// The top of an LDAP tree as the client shows it: the server's naming contexts (from the root DSE)
// or a configured base, and the levels above them that the server holds no entry for. Those
// levels are "virtual": the root and each ancestor of a naming context appear as containers so the
// tree can be walked from the root.
#pragma once

#include <ldap.h>

#include <string>
#include <vector>

#include "ClientStatus.h"
#include "DirNames.h"
#include "LdapSearch.h"
#include "LdapWait.h"
#include "TreeBackend.h"

namespace qm {

class LdapLease;

class LdapNamingContexts {
 public:
  // Reads the naming contexts from the root DSE, or takes `base` (an LDAP DN) when it is set.
  DirStatus Read(LDAP* ld, LdapLease* lease, const std::string& base, WaitLimit timeout);
  // The same from the answer to Request(), sent by the caller.
  static SearchRequest Request();
  DirStatus ReadFrom(LDAP* ld, SearchStream& search, const std::string& base);

  // Active Directory's schema partition (the root DSE's schemaNamingContext); empty elsewhere.
  const std::string& SchemaDn() const { return schemaDn_; }
  // The naming contexts (or the configured base).
  const std::vector<RdnPath>& Roots() const { return roots_; }
  // The first naming context; empty when there is none.
  const RdnPath* First() const { return roots_.empty() ? nullptr : &roots_.front(); }
  // Whether the path lies in a naming context (the server holds it, or says it does not exist).
  bool Within(const RdnPath& path) const;
  // The root, or an ancestor of a naming context that is not inside another one.
  bool IsVirtual(const RdnPath& path) const;
  // The entries directly below a virtual level: naming contexts and virtual levels.
  std::vector<RdnPath> VirtualChildren(const RdnPath& path) const;
  // Naming contexts that lie inside another one (Active Directory's configuration, schema and DNS
  // partitions below the domain): a server answers a search of the entry above them with a
  // continuation reference, not the entry, so listings and counts add them. Those directly below
  // `path`, and those anywhere below it, shallow ones first.
  std::vector<RdnPath> NestedChildren(const RdnPath& path) const;
  std::vector<RdnPath> NestedBelow(const RdnPath& path) const;
  // Whether a search continuation reference (an LDAP URL) met by a search of `base` (an LDAP DN)
  // names one of the tree's own naming contexts below that base, which the backend reads on its
  // own; any other is a part of the tree held elsewhere (see LdapReferrals.h).
  bool Names(const std::string& url, const std::string& base) const;
  // A virtual level's record: a container with a class from its RDN's type.
  EntryRecord VirtualRecord(const RdnPath& path) const;

 private:
  std::vector<RdnPath> roots_;
  std::string schemaDn_;
};

}  // namespace qm
