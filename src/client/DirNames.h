// Directory names as the client takes and gives them: the dotted form of an LDAP distinguished
// name, RDNs from the leaf to the root joined by "." ("cn=Ann.ou=Sales.o=Acme" is
// "cn=Ann,ou=Sales,o=Acme"). A "." inside a value, or inside an attribute type written as an OID
// ("2\2E5\2E4\2E11=Lab" for 2.5.4.11=Lab), is written as \2E so every "." separates. A leading
// "." counts from the root, "[root]" names the root, and names match without regard to (ASCII)
// letter case. No name holds a NUL: every routine here refuses one with kErrBadName.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ClientStatus.h"

namespace qm {

// RDNs, leaf first. Empty = the root.
using RdnPath = std::vector<std::string>;

inline constexpr std::string_view kRootName = "[root]";

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
std::string FoldCase(std::string_view text);
bool IsRootName(std::string_view text);  // "[root]" in any letter case

// Splits a name without its leading "." into RDNs. "" and "[root]" give the root; a trailing
// "[root]" component is dropped. An empty component (".." or a trailing ".") is kErrBadName.
DirStatus ParseDottedName(std::string_view text, RdnPath& out);

// The absolute path of `name` seen from `nameContext` (itself absolute, with or without a leading
// "."): a leading "." makes `name` absolute, otherwise it is put in front of the name context.
DirStatus ResolveName(std::string_view name, std::string_view nameContext, RdnPath& out);

// "[root]" for the root, else the RDNs joined by ".".
std::string JoinDotted(const RdnPath& path);

// LDAP string DN (RFC 4514) to RDNs in dotted escaping; kErrBadName when it does not parse.
DirStatus LdapDnToPath(std::string_view dn, RdnPath& out);
// The first (leaf) RDN of an LDAP string DN in dotted escaping, without parsing the rest.
DirStatus LdapDnFirstRdn(std::string_view dn, std::string& rdn);
// RDNs back to an LDAP string DN. Each RDN must be non-empty and parse as exactly one RDN, so a
// name cannot smuggle extra DN components in; kErrBadName otherwise.
DirStatus PathToLdapDn(const RdnPath& path, std::string& out);

// An RDN in one spelling for matching: letter case folded and the AVAs of a multi-valued RDN in
// sorted order, so "cn=a+sn=b" and "SN=b+cn=A" give the same key.
std::string RdnKey(std::string_view rdn);

// The attribute type of an RDN's first AVA, folded ("ou" for "OU=Sales").
std::string RdnType(std::string_view rdn);

// Copies text into a fixed buffer of `size` bytes, cutting it and always writing the NUL.
void CopyText(std::string_view text, char* out, size_t size);

}  // namespace qm
