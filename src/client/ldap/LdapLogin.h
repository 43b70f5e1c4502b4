// Opening one connection: connecting, securing it (StartTLS, the TLS protocol's floor) and logging
// in as the tree says, on a thread its pool owns while the caller's wait goes on, with each step
// bounded by the tree's time-out. A failure comes back with its cause, told as the user can act on
// it (never a password); printing it is for whoever shows it.
#pragma once

#include <string>

#include "ClientConfig.h"
#include "ClientStatus.h"
#include "Credentials.h"
#include "LdapOwners.h"
#include "WaitHook.h"

namespace qm {

inline constexpr size_t kMaxPasswordFile = 1024;

// Opens a connection to `config.source` and logs in with `password` (a simple bind without a
// password file) or as the tree's login says. The blocking work runs on a thread of `beside`; a
// stop (of `waits`, whose pump runs meanwhile) or a time-out interrupts it, and `beside` joins it
// later. `error` receives the cause of a
// failure ("cancelled" for a stop).
DirStatus OpenConnection(const TreeConfig& config, Secret password, const Waits& waits,
                         BesideWork& beside, HandleOwner& out, std::string& error);

}  // namespace qm
