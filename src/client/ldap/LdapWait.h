// How long the LDAP backend waits for a server's next message, and what its waits answer to
// meanwhile: the pump and stop token the program lent the tree's session. Every search and
// answer carries one, from the session's pool (LdapPool::Timeout).
#pragma once

#include <sys/time.h>

#include "WaitHook.h"

namespace qm {

// How long a wait for the next message may last, and what it answers to meanwhile: the waits the
// program lent the tree's session (its pump, its stop token). Every search and answer carries one.
struct WaitLimit {
  struct timeval each {};
  const Waits* waits = nullptr;

  bool StopRequested() const { return waits != nullptr && waits->StopRequested(); }
  void Pump() const {
    if (waits != nullptr) waits->Pump();
  }
};

}  // namespace qm
