// LDAP result codes as the client's statuses, and which of them leave a connection of no further
// use.
#pragma once

#include "ClientStatus.h"

namespace qm {

// Not a code of the protocol's: the client itself ended a search whose answer would have held
// more than one operation may keep (the tree's max_containers).
inline constexpr int kLdapTooLarge = -0x1000;

// An LDAP result code as a client status.
DirStatus MapLdapError(int rc);
// Connection-level failures: the connection is of no further use.
bool Broken(int rc);

}  // namespace qm
