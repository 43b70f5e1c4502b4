// Reading entries out of search results: an entry's encoding read in one pass, the record a
// listing shows of it, and one entry read by a base search through the search loop.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ClientStatus.h"
#include "LdapSearch.h"
#include "LdapWait.h"
#include "TreeBackend.h"

namespace qm {

// The values of one attribute of an entry, copied.
std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attr);

// An entry of a search result as the server sent it, read in one pass over its encoding (as
// ldapsearch reads it): listings run to many thousands of entries.
struct RawEntry {
  std::string dn;
  std::vector<std::string> classes;
  std::string structural;
  bool hasSubordinates = false;
  bool told = false;     // hasSubordinates or a usable count came with the entry
  bool counted = false;  // the server gave a usable count of the entries below
  uint32_t childCount = 0;
  std::vector<std::string> refs;  // a referral object's `ref`: where its part lies
  // Its entryUUID, objectGUID or nsUniqueId, as sent, where the search asked for them
  // (nsUniqueId where the entry has it and another).
  std::string identity;
};
DirStatus ReadRawEntry(LDAP* ld, LDAPMessage* entry, RawEntry& out);

// A count attribute's value: decimal digits only, 0 to 2^31-1. Anything else is no count at all
// (the entries are then counted with a search), never a wrapped or negative one.
bool ParseCount(std::string_view text, uint32_t& count);

// An entry's record from a search result: `name` gets its first RDN (dotted escaping); it is a
// container by its classes or by what the server says of the entries below it. `told`, if given,
// says whether the server said anything of the entries below (Active Directory does not).
DirStatus EntryFrom(LDAP* ld, LDAPMessage* entry, EntryRecord& out, bool* told = nullptr);

// One entry read with a base search on `ld`: kErrNoSuchEntry when the server returns none.
// `rc` receives the LDAP result code.
// A referral instead of the entry is LDAP_REFERRAL in `rc`, its URLs in `referral` if given.
DirStatus ReadEntryOn(LDAP* ld, LdapLease* lease, const std::string& dn, WaitLimit timeout,
                      EntryRecord& entry, int& rc, std::vector<std::string>* referral = nullptr);
// The request ReadEntryOn sends, and the reading of its answer, for a caller that sends it itself.
SearchRequest EntryRequest(const std::string& dn);
DirStatus ReadEntryFrom(LDAP* ld, SearchStream& search, EntryRecord& entry, int& rc,
                        std::vector<std::string>* referral = nullptr);

}  // namespace qm
