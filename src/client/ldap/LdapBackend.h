// The LDAP backend: one tree served by an LDAP v3 server through libldap, as the workstation
// client makes it. Not for the window or the command line, which see the client's interface.
#pragma once

#include <memory>
#include <string>

#include "ClientConfig.h"
#include "ClientHooks.h"
#include "TreeBackend.h"

namespace qm {

// Creates the session of an LDAP tree of the configuration; it connects lazily, at the first
// switch of a context to the tree. Its waits, prompt and keyring are `hooks`, which must outlive
// it. Fails with a message ("file:line: ...") when the tree's settings cannot work.
DirStatus MakeLdapBackend(const TreeConfig& tree, const ClientHooks& hooks,
                          std::unique_ptr<TreeBackend>& out, std::string& error);

}  // namespace qm
