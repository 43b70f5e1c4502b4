// Fuzz target: dotted names and LDAP DNs. The input is read both ways:
// - as an LDAP DN: its path has non-empty RDNs without NUL or bare "."; the dotted name reads
//   back as the same path; the path goes back to a DN that reads as the same path again, and the
//   first RDN alone is the path's first; matching keys do not depend on the order of AVAs;
// - as a dotted name: a DN made from it has no NUL and exactly as many RDNs as the name had
//   components, so no name reaches beyond the entry it names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DirNames.h"
#include "FuzzCheck.h"

namespace {

using qm::fuzz::Check;

// The AVAs of an RDN rotated by one: another spelling of the same RDN.
std::string Rotated(const std::string& rdn) {
  for (size_t i = 0; i < rdn.size(); ++i) {
    if (rdn[i] == '\\') {
      ++i;
    } else if (rdn[i] == '+') {
      return rdn.substr(i + 1) + "+" + rdn.substr(0, i);
    }
  }
  return rdn;
}

void AsLdapDn(const std::string& text) {
  qm::RdnPath path;
  if (qm::LdapDnToPath(text, path) != qm::kOk) return;
  Check(text.find('\0') == std::string::npos, "a DN with a NUL is refused");
  for (const std::string& rdn : path) {
    Check(!rdn.empty() && rdn.find('\0') == std::string::npos, "an RDN is non-empty, no NUL", rdn);
    Check(rdn.find('.') == std::string::npos, "every \".\" of an RDN is escaped", rdn);
    Check(qm::RdnKey(Rotated(rdn)) == qm::RdnKey(rdn), "the order of AVAs does not matter", rdn);
  }
  if (path.empty()) return;
  qm::RdnPath dotted;
  Check(qm::ParseDottedName(qm::JoinDotted(path), dotted) == qm::kOk && dotted == path,
        "the dotted name reads back as the same path", qm::JoinDotted(path));
  std::string dn;
  Check(qm::PathToLdapDn(path, dn) == qm::kOk, "the path goes back to a DN", qm::JoinDotted(path));
  Check(dn.find('\0') == std::string::npos, "no NUL in a DN", dn);
  qm::RdnPath again;
  Check(qm::LdapDnToPath(dn, again) == qm::kOk && again == path, "the DN reads as the same path",
        text + "\n" + dn);
  std::string first;
  Check(qm::LdapDnFirstRdn(text, first) == qm::kOk && first == path.front(),
        "the first RDN alone is the path's first", text);
}

void AsDottedName(const std::string& text) {
  qm::RdnPath path;
  if (qm::ParseDottedName(text, path) != qm::kOk) return;
  std::string dn;
  if (qm::PathToLdapDn(path, dn) != qm::kOk) return;
  Check(dn.find('\0') == std::string::npos, "no NUL in a DN", dn);
  qm::RdnPath reread;
  Check(qm::LdapDnToPath(dn, reread) == qm::kOk, "a DN made from a name parses", dn);
  Check(reread.size() == path.size(), "no more and no fewer RDNs than the name's components",
        text + "\n" + dn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  AsLdapDn(text);
  AsDottedName(text);
  return 0;
}
