#include "DirNames.h"

#include <lber.h>
#include <ldap.h>

#include <algorithm>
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

// libldap reads "cn=#" and "cn=# x" as an empty BER value and writes it back as "cn=#", which it
// then refuses: a name that could not be given back. A BER value is never empty.
bool WritesBack(LDAPRDN rdn) {
  for (int i = 0; rdn[i] != nullptr; ++i) {
    if ((rdn[i]->la_flags & LDAP_AVA_BINARY) != 0 && rdn[i]->la_value.bv_len == 0) return false;
  }
  return true;
}

// ldap_rdn2str escapes what RFC 4514 requires; the dotted form also needs every "." escaped, in
// values and in attribute types written as OIDs ("2.5.4.11=Lab"), so that every "." separates.
std::string EscapeDots(std::string_view rdn) {
  std::string out;
  out.reserve(rdn.size() + 8);
  for (size_t i = 0; i < rdn.size(); ++i) {
    char c = rdn[i];
    if (c == '\\' && i + 1 < rdn.size()) {
      if (rdn[i + 1] == '.') {
        out += "\\2E";  // "\." is a dot too
        ++i;
      } else {
        out += c;
        out += rdn[++i];
      }
    } else if (c == '.') {
      out += "\\2E";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsHexEscapedDot(std::string_view text, size_t i) {
  return i + 2 < text.size() && text[i] == '\\' && text[i + 1] == '2' &&
         (text[i + 2] == 'E' || text[i + 2] == 'e');
}

// One RDN of the dotted form as LDAP writes it: attribute types take their OID dots back (LDAP
// has no escapes in types); values keep "\2E", which LDAP reads as ".".
std::string UnescapeTypeDots(std::string_view rdn) {
  std::string out;
  out.reserve(rdn.size());
  bool inType = true;
  for (size_t i = 0; i < rdn.size(); ++i) {
    char c = rdn[i];
    if (inType && IsHexEscapedDot(rdn, i)) {
      out += '.';
      i += 2;
      continue;
    }
    if (c == '\\' && i + 1 < rdn.size()) {
      out += c;
      out += rdn[++i];
      continue;
    }
    if (inType && c == '=') inType = false;
    if (!inType && c == '+') inType = true;
    out += c;
  }
  return out;
}

// The unescaped "+" that separate the AVAs of a multi-valued RDN.
std::vector<std::string_view> SplitAvas(std::string_view rdn) {
  std::vector<std::string_view> avas;
  size_t start = 0;
  for (size_t i = 0; i < rdn.size(); ++i) {
    if (rdn[i] == '\\') {
      ++i;
    } else if (rdn[i] == '+') {
      avas.push_back(rdn.substr(start, i - start));
      start = i + 1;
    }
  }
  avas.push_back(rdn.substr(start));
  return avas;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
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
  if (text.find('\0') != std::string_view::npos) return kErrBadName;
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
  // libldap reads C strings: a NUL would end the DN early and name another entry.
  if (dn.find('\0') != std::string_view::npos) return kErrBadName;
  std::string copy(dn);
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(copy.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return kErrBadName;
  DnOwner owner(parsed);
  for (int i = 0; parsed != nullptr && parsed[i] != nullptr; ++i) {
    if (!WritesBack(parsed[i])) return kErrBadName;
    char* text = nullptr;
    if (ldap_rdn2str(parsed[i], &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) != LDAP_SUCCESS) {
      return kErrBadName;
    }
    std::unique_ptr<char, LdapMemDeleter> textOwner(text);
    out.push_back(EscapeDots(text));
  }
  return kOk;
}

DirStatus LdapDnFirstRdn(std::string_view dn, std::string& rdn) {
  if (dn.empty() || dn.find('\0') != std::string_view::npos) return kErrBadName;
  std::string copy(dn);
  LDAPRDN parsed = nullptr;
  char* next = nullptr;
  if (ldap_str2rdn(copy.c_str(), &parsed, &next, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) {
    return kErrBadName;
  }
  char* text = nullptr;
  int rc = WritesBack(parsed) ? ldap_rdn2str(parsed, &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY)
                              : LDAP_DECODING_ERROR;
  ldap_rdnfree(parsed);
  if (rc != LDAP_SUCCESS) return kErrBadName;
  std::unique_ptr<char, LdapMemDeleter> textOwner(text);
  rdn = EscapeDots(text);
  return kOk;
}

DirStatus PathToLdapDn(const RdnPath& path, std::string& out) {
  out.clear();
  for (const std::string& dotted : path) {
    // An empty RDN trips an assertion in ldap_str2rdn; a NUL would cut the C string it reads.
    if (dotted.empty() || dotted.find('\0') != std::string::npos) return kErrBadName;
    std::string rdn = UnescapeTypeDots(dotted);
    LDAPRDN parsed = nullptr;
    char* next = nullptr;
    if (ldap_str2rdn(rdn.c_str(), &parsed, &next, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) {
      return kErrBadName;
    }
    // An RDN that libldap reads but cannot write back (a broken UTF-8 escape) is no DN either.
    char* text = nullptr;
    int printed = WritesBack(parsed) ? ldap_rdn2str(parsed, &text, LDAP_DN_FORMAT_LDAPV3)
                                     : LDAP_DECODING_ERROR;
    ldap_rdnfree(parsed);
    std::unique_ptr<char, LdapMemDeleter> textOwner(text);
    if (printed != LDAP_SUCCESS) return kErrBadName;
    if (next != nullptr && *next != '\0') return kErrBadName;  // more than one RDN
    if (!out.empty()) out += ',';
    out += rdn;
  }
  return kOk;
}

std::string RdnKey(std::string_view rdn) {
  std::string folded = FoldCase(rdn);
  if (folded.find('+') == std::string::npos) return folded;
  std::vector<std::string_view> avas = SplitAvas(folded);
  std::sort(avas.begin(), avas.end());
  std::string key;
  key.reserve(folded.size());
  for (std::string_view ava : avas) {
    if (!key.empty()) key += '+';
    key += ava;
  }
  return key;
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
