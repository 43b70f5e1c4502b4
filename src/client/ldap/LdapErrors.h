// LDAP result codes as the client's statuses, and which of them leave a connection of no further
// use.
#pragma once

#include "ClientStatus.h"

namespace qm {

// An LDAP result code as a client status.
DirStatus MapLdapError(int rc);
// Connection-level failures: the connection is of no further use.
bool Broken(int rc);

}  // namespace qm
