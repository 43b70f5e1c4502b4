// What the connection dialog may ask of the LDAP backend before a tree is saved: try its settings
// as a tree switch would, and fetch its server's certificate (LdapCertificate.h). The backend's
// one public header; the trees themselves are made by the workstation client (LdapBackend.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ClientConfig.h"
#include "ClientHooks.h"
#include "ClientStatus.h"
#include "LdapCertificate.h"

namespace qm {

// What trying a tree's settings came to, as a tree switch would say it.
struct ConnectionCheck {
  DirStatus status = kOk;
  std::string message;                      // on failure: the cause, as a tree switch gives it
  std::string whoAmI;                       // on success: the login as the server names it
  std::vector<std::string> namingContexts;  // on success: the server's, as LDAP DNs
};

// Connects and logs in as `tree` says (a simple bind with `password` when it is given, else as
// the tree's password source says), then reads who-am-I and the server's naming contexts. Its
// waits answer to `hooks` (the dialog's pump and stop).
ConnectionCheck CheckLdapConnection(const TreeConfig& tree, Secret password,
                                    const ClientHooks& hooks);

// What counting one named count's filter came to, for the dialog's test of a count.
struct CountCheck {
  DirStatus status = kOk;
  std::string message;    // on failure: the cause (the server's reason for a refused filter)
  std::string container;  // the LDAP DN counted below
  uint64_t count = 0;     // on success: the entries below it that match
};

// Logs in as CheckLdapConnection does and counts the entries below `baseDn` (empty: the server's
// first naming context) that match `filter`, with one paged subtree search the server evaluates.
CountCheck CheckLdapCount(const TreeConfig& tree, Secret password, const ClientHooks& hooks,
                          const std::string& baseDn, const std::string& filter);

}  // namespace qm
