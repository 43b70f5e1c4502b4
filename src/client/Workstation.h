// The workstation's directory client as the program sees it: the handle API (DirClient) over one
// session per configured tree, and what the program does with the configuration (read it again
// after a change, say what it found wrong, hand a typed password to a tree's next login). The
// window and the command line reach the client only through this header and DirClient.h; the
// hooks they lend it (ClientHooks.h) are its only way back to them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ClientConfig.h"
#include "ClientHooks.h"
#include "DirClient.h"

namespace qm {

// Where the configuration comes from.
struct ConfigLocation {
  enum class Kind { kFile, kBuiltIn };
  Kind kind = Kind::kBuiltIn;
  std::string path;
};

// QUILLMERE_CLIENT_CONFIG, else $XDG_CONFIG_HOME/quillmere/client.ini (default ~/.config) if it
// exists, else the built-in demo workstation.
ConfigLocation FindConfigLocation();
// The user's own configuration file, whether it exists or not: QUILLMERE_CLIENT_CONFIG, else
// $XDG_CONFIG_HOME/quillmere/client.ini (default ~/.config). Empty when neither can be told.
std::string UserConfigPath();

class Workstation : public DirClient {
 public:
  // The configuration in use (empty before a successful ClientInit).
  virtual const ClientConfig& Configuration() const = 0;
  // The file the user's trees are written to: the configuration's file, or on the built-in demo
  // the user's file (UserConfigPath), served beside the demo's trees once it exists.
  virtual std::string WritableConfigPath() const = 0;
  // Whether `tree` is declared in WritableConfigPath (so the user may change it).
  virtual bool InUserFile(std::string_view tree) const = 0;
  // Reads the configuration again, after its file was changed. A tree whose settings are the same
  // keeps its session and connections; a context stays on its tree, and names none when the tree
  // went. Before a successful ClientInit this is ClientInit. On failure everything stays as it
  // was.
  virtual DirStatus Reload() = 0;
  // What the last ClientInit or Reload found wrong with trees it kept, unusable ("file:line: what
  // is wrong"): switching to such a tree fails and says the same. For the program to log.
  virtual const std::vector<std::string>& Warnings() const = 0;
  // Hands a password the user has just given for `tree` to its session's next login.
  virtual void OfferPassword(std::string_view tree, Secret password) = 0;
  // What the program lent it.
  virtual const ClientHooks& Hooks() const = 0;
};

// The client of the configuration at `location`; it reads it at ClientInit. `hooks` are kept for
// its life: its waits pump and watch them, its logins ask and remember through them.
std::unique_ptr<Workstation> OpenWorkstation(ConfigLocation location, ClientHooks hooks);

}  // namespace qm
