// The LDAP backend: one tree served by an LDAP v3 server through libldap.
#pragma once

#include <memory>
#include <string>

#include "ClientConfig.h"
#include "TreeBackend.h"

namespace qm {

// Creates the backend for an LDAP tree of the configuration; it connects lazily, at the first
// switch of a context to the tree. Fails with a message ("file:line: ...") when the tree's
// settings cannot work.
DirStatus MakeLdapBackend(const TreeConfig& tree, std::unique_ptr<TreeBackend>& out,
                          std::string& error);

}  // namespace qm
