// DNs compared as LDAP compares them: servers hand DNs back as they were added
// ("ou=groups" beside "ou=Groups"), with escapes and spaces as the writer chose. One normal
// spelling per DN makes every lookup and tally in the LDAP backend independent of that.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The DN in one spelling: attribute types and values folded to lower case (ASCII, as the usual
// case-ignoring matching rules do), escapes and spaces as libldap writes them. A DN that does not
// parse is only folded.
std::string NormalDn(std::string_view dn);

// Whether libldap would write the DN back as it stands: type=value parts of letters, digits and a
// few marks, no spaces, escapes or multi-valued RDNs. Such a DN needs no parsing.
bool PlainDn(std::string_view dn);

// The parent of a normal DN: everything after its first unescaped ","; empty for a top entry.
std::string_view ParentDn(std::string_view dn);

// Whether normal DN `dn` is `top` or lies below it.
bool DnWithin(std::string_view dn, std::string_view top);

// An authorization identity (RFC 4513) as the user reads it: "dn:cn=Ann,o=Acme" as the dotted
// cn=Ann.o=Acme, "u:CORP\\ann" as CORP\\ann, anything else as it stands.
std::string IdentityAsShown(std::string_view authzid);

}  // namespace qm
