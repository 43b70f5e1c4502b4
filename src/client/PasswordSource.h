// Where a simple login's password comes from when its tree names no password file: the program
// that uses the client says, through a hook (quillmere-count asks on the terminal without echo; a
// desktop keyring or a dialog can answer the same way). Without a hook, such a login fails.
#pragma once

#include <functional>
#include <string>

namespace qm {

// Fills `password` for the login `identity` (the bind DN) of tree `tree`; false when there is
// none (the user gave up, or nobody can be asked). Called on the thread that uses the client,
// before the tree's first connection is opened, at most once per tree and client.
using PasswordSource =
    std::function<bool(const std::string& tree, const std::string& identity, std::string& password)>;

// Sets (or, with an empty function, removes) the hook. Set it before the client is used.
void SetPasswordSource(PasswordSource source);
// Asks the hook; false without one.
bool AskPassword(const std::string& tree, const std::string& identity, std::string& password);

}  // namespace qm
