// Searches as the LDAP backend makes them: the paging loop of the paged-results control, which asks
// for the next page while the current one is handed out, and the reader of an entry's encoding.
// Each libldap allocation here has one owner that frees it with its own function.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ClientStatus.h"
#include "TreeBackend.h"

namespace qm {

// Pages of this many entries: what slapd and most servers allow a client without limits.
inline constexpr int kPageSize = 1000;
// The smallest page asked for when a server refuses larger ones for its size limit.
inline constexpr int kMinPageSize = 16;

// What a listing asks for of each entry: its classes and whatever says whether it holds entries.
extern const char* const kEntryAttrs[];
// No attributes at all, for counting.
extern const char* const kNoAttrs[];

// Owns a message chain from ldap_result.
struct MessageOwner {
  LDAPMessage* msg = nullptr;
  MessageOwner() = default;
  MessageOwner(MessageOwner&& other) noexcept : msg(other.msg) { other.msg = nullptr; }
  MessageOwner(const MessageOwner&) = delete;
  MessageOwner& operator=(const MessageOwner&) = delete;
  MessageOwner& operator=(MessageOwner&& other) noexcept {
    if (this != &other) {
      Reset();
      msg = other.msg;
      other.msg = nullptr;
    }
    return *this;
  }
  ~MessageOwner() { Reset(); }
  void Reset() {
    if (msg != nullptr) ldap_msgfree(msg);
    msg = nullptr;
  }
};

// ldap_result for `msgid`, waiting at most `timeout`; the client's waiting hook runs meanwhile.
// Returns as ldap_result does (0: timed out).
int WaitResult(LDAP* ld, int msgid, int all, struct timeval timeout, LDAPMessage** result);

// The LDAP result code for a wait that returned `got` <= 0: LDAP_TIMEOUT (the request is
// abandoned) or the connection's failure.
int WaitFailed(LDAP* ld, int msgid, int got);

// The LDAP result code of a finished request: its result message's code, or LDAP_TIMEOUT (the
// request abandoned) or the connection's failure. `result` receives the whole response.
int Finish(LDAP* ld, int msgid, struct timeval timeout, MessageOwner& result);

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
DirStatus ReadEntryOn(LDAP* ld, const std::string& dn, struct timeval timeout, EntryRecord& entry,
                      int& rc);

// Ends a paged search that a server would keep going for ever: the same page again under the same
// cookie, more pages than the server said the search holds entries, or a long run of empty pages.
class PageGuard {
 public:
  static constexpr int kMaxEmptyRun = 100;
  // After each page: the cookie for the next one (empty after the last), the entries on this
  // page and the DN of its first, and the server's estimate of the whole search (0: none given).
  // False: stop, failed.
  bool Accept(std::string_view cookie, int entries, int estimate, std::string_view firstDn);

 private:
  std::string lastCookie_;
  std::string lastFirstDn_;
  long pages_ = 0;
  int estimate_ = 0;
  int emptyRun_ = 0;
};

// One paged search with the filter (objectClass=*) on a connection the caller holds for its whole
// length (a server keeps one paged search per connection). Each page is asked for before the
// previous one is handed out, so the server prepares it meanwhile. A server that applies its size
// limit to each page (389 Directory Server does) refuses a page larger than the limit: such a page
// is asked for again in smaller pages before the search counts as failed.
class PagedSearch {
 public:
  PagedSearch(LDAP* ld, std::string dn, int scope, const char* const* attrs, bool attrsOnly,
              struct timeval timeout, std::string filter = "(objectClass=*)");
  // Abandons a page still on its way.
  ~PagedSearch();
  PagedSearch(const PagedSearch&) = delete;
  PagedSearch& operator=(const PagedSearch&) = delete;

  // Waits for the next page. Its entries (ldap_first_entry ...) stay valid until the next call.
  // Returns an LDAP result code: a limit that cut a page is a failure, never a short page.
  int Next(LDAPMessage*& page);
  // The last page has been handed out.
  bool Done() const { return done_; }
  // Whether the connection can serve another search: no failure and no page left on its way.
  bool Clean() const { return !failed_ && pending_ < 0; }

 private:
  int Request();
  int Read(int msgid);
  int NextOnce(LDAPMessage*& page);

  LDAP* ld_;
  std::string dn_;
  std::string filter_;
  int scope_;
  const char* const* attrs_;
  bool attrsOnly_;
  struct timeval timeout_;
  MessageOwner page_;
  struct berval cookie_ {};
  int pageSize_ = kPageSize;
  PageGuard guard_;
  int pending_ = -1;  // the next page, asked for before the current one is handed out
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace qm
