// A search by name on an LDAP server: the filter that looks for the user's text in the naming
// attributes, escaped so that no character of it changes the filter's structure, and the reading
// of one subtree search's matches as they arrive, through the one search loop.
#pragma once

#include <ldap.h>

#include <string>
#include <string_view>
#include <vector>

#include "LdapReferrals.h"
#include "LdapSearch.h"
#include "LdapWait.h"
#include "SubtreeFinder.h"

namespace qm {

// Beside kFindAttributes, the types that most often name an entry in its RDN: a filter cannot
// ask for "the RDN's own attribute", so these stand for it.
extern const char* const kRdnFindAttributes[];

// "(|(cn=*TEXT*)(ou=*TEXT*)…)" with TEXT escaped as RFC 4515 says (ldap_bv2escaped_filter_value):
// "*", "(", ")", "\" and NUL are written as \2a, \28, \29, \5c and \00. Empty for empty text.
std::string FindFilter(std::string_view text);

// A subtree search of `base` for `filter`, asked for at once so that its entries are handed out
// as they arrive, with what a found entry shows (its classes).
SearchRequest FindRequest(std::string base, std::string filter);

// Reads the matches of a search sent as FindRequest makes it on the connection of `lease`; each
// is named as the tree names it (from the part `part`, null: the tree's own server) and handed
// to `counter`, but for the entry of normal DN `skip` (the container searched). References the
// server sent instead of entries go to `references`. Returns the search's LDAP result code.
int ReadMatches(LdapLease& lease, const SearchRequest& request, const ReferralPart* part,
                const std::string& skip, WaitLimit timeout, FoundCounter& counter,
                std::vector<std::string>& references);

}  // namespace qm
