// What the program lends a directory client when it makes it: the pump and stop token its waits
// answer to, the prompt that asks the user for a password, and the desktop keyring. The client
// keeps them for its life and hands them to each tree's session; nothing of it is process-wide, so
// two clients (a test's, a dialog's check) never see each other's.
#pragma once

#include "Credentials.h"
#include "WaitHook.h"

namespace qm {

struct ClientHooks {
  Waits waits;
  // Runs on the thread that called the client, between its calls; it may handle events, but must
  // not call the client. Empty: there is no one to ask.
  PasswordAsker askPassword;
  Keyring* keyring = nullptr;  // not owned; null: none
  // Whether a tree switch also asks at once for the first page of its container's listing, for a
  // window that lists it next. A program that never lists says no: that page would only be read
  // to its end and thrown away before its count could start.
  bool listAfterSwitch = true;

  // False when there is no prompt or the user declined.
  bool AskPassword(const PasswordRequest& request, PasswordAnswer& answer) const {
    answer.password.Wipe();
    answer.remember = false;
    return askPassword && askPassword(request, answer);
  }
};

// None lent: waits block and nothing stops them, no one is asked, no keyring (a tool's own use).
inline const ClientHooks& NoHooks() {
  static const ClientHooks none;
  return none;
}

}  // namespace qm
