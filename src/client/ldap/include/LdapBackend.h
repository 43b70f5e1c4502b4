// The LDAP backend: one tree served by an LDAP v3 server through libldap.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ClientConfig.h"
#include "Credentials.h"
#include "LdapCertificate.h"
#include "TreeBackend.h"

namespace qm {

// Creates the backend for an LDAP tree of the configuration; it connects lazily, at the first
// switch of a context to the tree. Fails with a message ("file:line: ...") when the tree's
// settings cannot work.
DirStatus MakeLdapBackend(const TreeConfig& tree, std::unique_ptr<TreeBackend>& out,
                          std::string& error);

// What trying a tree's settings came to, as a tree switch would say it.
struct ConnectionCheck {
  DirStatus status = kOk;
  std::string message;                      // on failure: the cause, as a tree switch gives it
  std::string whoAmI;                       // on success: the login as the server names it
  std::vector<std::string> namingContexts;  // on success: the server's, as LDAP DNs
};

// Connects and logs in as `tree` says (a simple bind with `password` when it is given, else as
// the tree's password source says), then reads who-am-I and the server's naming contexts.
ConnectionCheck CheckLdapConnection(const TreeConfig& tree, Secret password);

}  // namespace qm
