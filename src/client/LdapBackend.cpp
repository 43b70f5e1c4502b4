#include "LdapBackend.h"

namespace qm {

DirStatus MakeLdapBackend(const TreeConfig& tree, std::unique_ptr<TreeBackend>&,
                          std::string& error) {
  error = tree.file + ":" + std::to_string(tree.line) + ": LDAP sources are not available yet";
  return kErrNotSupported;
}

}  // namespace qm
