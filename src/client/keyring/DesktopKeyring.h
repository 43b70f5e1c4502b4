// The desktop keyring of the client (Credentials.h), kept by the session's Secret Service (GNOME
// Keyring, KWallet's bridge ...) through QtKeychain. Needs a running QCoreApplication; each call
// waits for the service's answer, handling the program's events meanwhile.
#pragma once

#include <string>

#include "Credentials.h"

namespace qm {

class DesktopKeyring : public Keyring {
 public:
  // The service name passwords were filed under, all alike, before each had its own (ServiceFor):
  // still read, and cleared when the password is written or removed.
  static constexpr const char* kService = "Quillmere";
  // The service a password is filed under, which the keyring shows as the item's label: it names
  // the tree and the login ("Quillmere: tree CORP login cn=reader,o=Example").
  static std::string ServiceFor(const std::string& key);

  bool Available(std::string& why) override;
  Found Read(const std::string& key, Secret& out, std::string& why) override;
  bool Write(const std::string& key, const Secret& password, std::string& why) override;
  bool Remove(const std::string& key, std::string& why) override;
};

}  // namespace qm
