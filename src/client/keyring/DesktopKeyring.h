// The desktop keyring of the client (Credentials.h), kept by the session's Secret Service (GNOME
// Keyring, KWallet's bridge ...) through QtKeychain. Needs a running QCoreApplication; each call
// waits for the service's answer, handling the program's events meanwhile.
#pragma once

#include <string>

#include "Credentials.h"

namespace qm {

class DesktopKeyring : public Keyring {
 public:
  // The service name the passwords are filed under.
  static constexpr const char* kService = "Quillmere";

  bool Available(std::string& why) override;
  Found Read(const std::string& key, Secret& out, std::string& why) override;
  bool Write(const std::string& key, const Secret& password, std::string& why) override;
  bool Remove(const std::string& key, std::string& why) override;
};

}  // namespace qm
