// Normal DNs. Most DNs are plain ("cn=d17,ou=Big,o=Corp"): those are only folded, since parsing
// each of a million entries' DNs would cost more than reading them.
#include "LdapDn.h"

#include <ldap.h>

#include "DirNames.h"

namespace qm {

bool PlainDn(std::string_view dn) {
  bool inValue = false;
  size_t partLength = 0;
  for (char c : dn) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '@';
    if (word) {
      ++partLength;
    } else if (c == '=' && !inValue && partLength > 0) {
      inValue = true;
      partLength = 0;
    } else if (c == ',' && inValue && partLength > 0) {
      inValue = false;
      partLength = 0;
    } else {
      return false;
    }
  }
  return inValue && partLength > 0;
}

std::string NormalDn(std::string_view dn) {
  if (PlainDn(dn)) return FoldCase(dn);
  std::string copy(dn);
  char* out = nullptr;
  if (ldap_dn_normalize(copy.c_str(), LDAP_DN_FORMAT_LDAPV3, &out, LDAP_DN_FORMAT_LDAPV3) !=
      LDAP_SUCCESS) {
    return FoldCase(dn);
  }
  std::string normal = FoldCase(out != nullptr ? out : "");
  ldap_memfree(out);
  return normal;
}

std::string_view ParentDn(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',') {
      return dn.substr(i + 1);
    }
  }
  return {};
}

bool DnWithin(std::string_view dn, std::string_view top) {
  if (top.empty()) return true;
  if (dn.size() < top.size() || dn.compare(dn.size() - top.size(), top.size(), top) != 0) {
    return false;
  }
  if (dn.size() == top.size()) return true;
  // The separator must be a real one, not an escaped comma ending a value.
  size_t comma = dn.size() - top.size() - 1;
  if (dn[comma] != ',') return false;
  size_t backslashes = 0;
  while (comma > backslashes && dn[comma - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

std::string IdentityAsShown(std::string_view authzid) {
  if (authzid.substr(0, 3) == "dn:") {
    RdnPath path;
    if (LdapDnToPath(authzid.substr(3), path) == kOk && !path.empty()) return JoinDotted(path);
  }
  if (authzid.substr(0, 2) == "u:") return std::string(authzid.substr(2));
  return std::string(authzid);
}

}  // namespace qm
