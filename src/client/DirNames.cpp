#include "DirNames.h"

#include <lber.h>
#include <ldap.h>

#include <cstring>
#include <memory>

namespace qm {

namespace {

char FoldChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

struct DnDeleter {
  void operator()(LDAPDN dn) const { ldap_dnfree(dn); }
};
using DnOwner = std::unique_ptr<LDAPRDN, DnDeleter>;

struct LdapMemDeleter {
  void operator()(char* p) const { ldap_memfree(p); }
};

// ldap_rdn2str escapes what RFC 4514 requires; the dotted form also needs every "." inside a value
// escaped, while the attribute types (which may be OIDs) keep theirs.
std::string EscapeDotsInValues(std::string_view rdn) {
  std::string out;
  out.reserve(rdn.size() + 8);
  bool inValue = false;
  for (size_t i = 0; i < rdn.size(); ++i) {
    char c = rdn[i];
    if (inValue && c == '\\' && i + 1 < rdn.size()) {
      out += c;
      out += rdn[++i];
      continue;
    }
    if (!inValue && c == '=') {
      inValue = true;
    } else if (inValue && c == '+') {
      inValue = false;
    } else if (inValue && c == '.') {
      out += "\\2E";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  }
  return true;
}

std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldChar(c);
  return out;
}

bool IsRootName(std::string_view text) {
  return EqualsNoCase(text, kRootName);
}

DirStatus ParseDottedName(std::string_view text, RdnPath& out) {
  out.clear();
  if (text.empty() || IsRootName(text)) return kOk;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return kErrBadName;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (IsRootName(out.back())) out.pop_back();
  for (const std::string& rdn : out) {
    if (IsRootName(rdn)) return kErrBadName;
  }
  return kOk;
}

DirStatus ResolveName(std::string_view name, std::string_view nameContext, RdnPath& out) {
  if (!name.empty() && name.front() == '.') return ParseDottedName(name.substr(1), out);
  RdnPath context;
  if (!nameContext.empty() && nameContext.front() == '.') nameContext.remove_prefix(1);
  if (DirStatus s = ParseDottedName(nameContext, context); s != kOk) return s;
  if (DirStatus s = ParseDottedName(name, out); s != kOk) return s;
  out.insert(out.end(), context.begin(), context.end());
  return kOk;
}

std::string JoinDotted(const RdnPath& path) {
  if (path.empty()) return std::string(kRootName);
  std::string out;
  for (const std::string& rdn : path) {
    if (!out.empty()) out += '.';
    out += rdn;
  }
  return out;
}

DirStatus LdapDnToPath(std::string_view dn, RdnPath& out) {
  out.clear();
  std::string copy(dn);
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(copy.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return kErrBadName;
  DnOwner owner(parsed);
  for (int i = 0; parsed != nullptr && parsed[i] != nullptr; ++i) {
    char* text = nullptr;
    if (ldap_rdn2str(parsed[i], &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) != LDAP_SUCCESS) {
      return kErrBadName;
    }
    std::unique_ptr<char, LdapMemDeleter> textOwner(text);
    out.push_back(EscapeDotsInValues(text));
  }
  return kOk;
}

DirStatus LdapDnFirstRdn(std::string_view dn, std::string& rdn) {
  std::string copy(dn);
  LDAPRDN parsed = nullptr;
  char* next = nullptr;
  if (ldap_str2rdn(copy.c_str(), &parsed, &next, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) {
    return kErrBadName;
  }
  char* text = nullptr;
  int rc = ldap_rdn2str(parsed, &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY);
  ldap_rdnfree(parsed);
  if (rc != LDAP_SUCCESS) return kErrBadName;
  std::unique_ptr<char, LdapMemDeleter> textOwner(text);
  rdn = EscapeDotsInValues(text);
  return kOk;
}

DirStatus PathToLdapDn(const RdnPath& path, std::string& out) {
  out.clear();
  for (const std::string& rdn : path) {
    LDAPRDN parsed = nullptr;
    char* next = nullptr;
    if (ldap_str2rdn(rdn.c_str(), &parsed, &next, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) {
      return kErrBadName;
    }
    ldap_rdnfree(parsed);
    if (next != nullptr && *next != '\0') return kErrBadName;  // more than one RDN
    if (!out.empty()) out += ',';
    out += rdn;
  }
  return kOk;
}

std::string RdnType(std::string_view rdn) {
  size_t eq = rdn.find('=');
  std::string_view type = rdn.substr(0, eq == std::string_view::npos ? 0 : eq);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return FoldCase(type);
}

void CopyText(std::string_view text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace qm
