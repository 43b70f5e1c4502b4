// Searches as the LDAP backend makes them: one streaming search loop that every search of the
// backend goes through (listings, counts, the subtree snapshot and its parts read side by side,
// schema and base reads, the tree switch's first answers, the read-ahead's batch of listings, the
// anonymous login's check), with the page policy (sizes, the smaller pages a per-page size limit
// wants, the guard against endless pages) and the wait under it that watches the stop token. It
// alone calls libldap's search and result calls, and alone decides when a connection must be
// dropped: it knows what is still on its way. A time-out of anything but a whole subtree's search
// marks its server silent for the operation under way (ServerSilence).
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ClientStatus.h"
#include "LdapOwners.h"
#include "LdapSync.h"
#include "LdapWait.h"
#include "TreeBackend.h"

namespace qm {

class LdapLease;

// Pages of this many entries: what slapd and most servers allow a client without limits.
inline constexpr int kPageSize = 1000;
// The smallest page asked for when a server refuses larger ones for its size limit.
inline constexpr int kMinPageSize = 16;

// What a listing asks for of each entry: its classes and whatever says whether it holds entries.
extern const char* const kEntryAttrs[];
// The same and the attributes that hold an entry's identity, for a tally that keeps entries.
extern const char* const kEntryIdentityAttrs[];
// No attributes at all, for counting.
extern const char* const kNoAttrs[];

// One message of `msgid` (or, with LDAP_RES_ANY, of any request), waiting at most until the
// deadline, handling the program's events and watching its stop token meanwhile. `how` is
// LDAP_MSG_ONE or LDAP_MSG_ALL. Returns LDAP_SUCCESS with `out` holding it, LDAP_TIMEOUT,
// LDAP_USER_CANCELLED (a stop was requested), or the connection's failure.
int Await(LDAP* ld, int msgid, int how, const WaitLimit& timeout, MessageOwner& out);

// Ends a paged search that a server would keep going for ever: a page seen before (the same
// cookie bringing the same page, or a page starting where an earlier one did), more pages than
// the server said the search holds entries, or a long run of pages with next to nothing on them
// (fewer entries than the smallest page the client asks for).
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
  std::unordered_set<std::string> firstDns_;
  long pages_ = 0;
  int estimate_ = 0;
  int emptyRun_ = 0;
};

struct SearchRequest {
  std::string base;
  int scope = LDAP_SCOPE_BASE;
  std::string filter = "(objectClass=*)";
  const char* const* attrs = kNoAttrs;
  bool attrsOnly = false;
  // In pages of the paged-results control, each asked for before the previous one is handed out
  // so the server prepares it meanwhile; or asked for at once (one round trip), with at most
  // `sizeLimit` entries (0: as many as the server allows).
  bool paged = false;
  int sizeLimit = 0;
  // Referral objects come as entries, where they stand (the ManageDsaIT control), not as
  // continuation references that say only where they lead.
  bool referralsAsEntries = false;
  // A refresh-only content synchronisation, asked at once (never in pages): the stream sends the
  // request control and fills in what the server says of the refresh; each entry's state is
  // read by the caller (ReadSyncState).
  SyncFeed* sync = nullptr;
  // Active Directory's deleted objects too (the show-deleted control, critical).
  bool showDeleted = false;

  // A paged search for the DNs alone, to count or find entries.
  static SearchRequest Names(std::string base, int scope, std::string filter = "(objectClass=*)") {
    SearchRequest r;
    r.base = std::move(base);
    r.scope = scope;
    r.filter = std::move(filter);
    r.attrs = kNoAttrs;
    r.attrsOnly = true;
    r.paged = true;
    return r;
  }
};

// Sends a search as the loop below does, a paged one with its first page, for a stream to read
// later (SearchStream's constructor with `sent`): a caller that sends several requests at once.
// Returns an LDAP result code; `msgid` receives the request's id, -1 on failure.
int SendSearch(LDAP* ld, const SearchRequest& request, struct timeval timeout, int& msgid);

// One search, handed out an entry at a time as it arrives; what it holds is bounded by a page
// (or, asked at once, by what arrived while the caller handled the entries before). A server that applies its size limit to each page (389
// Directory Server does) refuses a page larger than the limit: such a page is asked for again in
// smaller pages before the search counts as failed. A page far over the asked size, a page seen
// before and an endless run of pages fail the search. Every wait watches the stop token and the
// time-out, which is for the wait for the next message, not for the whole search.
class SearchStream {
 public:
  // Sends the request on the connection of `lease`, which it holds for its whole length (a server
  // keeps one paged search per connection); the lease may be null for a connection the caller
  // manages itself. The stream drops the lease's connection when it does not end cleanly.
  SearchStream(LDAP* ld, LdapLease* lease, SearchRequest request, WaitLimit timeout);
  // The same for a request the caller sent itself (SendSearch) under `sent`: its answer may be on
  // its way already.
  SearchStream(LDAP* ld, LdapLease* lease, SearchRequest request, WaitLimit timeout, int sent);
  // A search whose whole response (entries and result) has already arrived, read on `ld`; the
  // pump of `timeout` still runs between its entries.
  SearchStream(LDAP* ld, LdapLease* lease, MessageOwner arrived, WaitLimit timeout);
  // Abandons what is still on its way; drops the connection unless the search ended cleanly or
  // was asked for at once and could be abandoned.
  ~SearchStream();
  SearchStream(const SearchStream&) = delete;
  SearchStream& operator=(const SearchStream&) = delete;

  // The next entry (valid until the next call), or null at the end. Returns an LDAP result code;
  // a limit that cut the result is a failure, never a short result. After a failure the stream
  // stays failed.
  int Next(LDAPMessage*& entry);
  // The same without waiting, for a caller that reads several streams side by side: `entry` is
  // null and `waiting` true when nothing more has arrived yet. A search asked for at once only.
  int Poll(LDAPMessage*& entry, bool& waiting);
  // Ends the stream with `rc` (a wait of the caller's that ran out: LDAP_TIMEOUT): what is still on
  // its way is abandoned and the connection dropped when the stream goes.
  int GiveUp(int rc) { return Fail(rc); }
  // Ends the search without handing out more: the page on its way is read to its end, so that a
  // search whose only page it is leaves the connection clean for its next user; one that has more
  // pages (whose state the server keeps) drops the connection. For a listing that was asked for in
  // case it would be wanted and was not.
  void Finish();
  bool Done() const { return done_; }
  // Whether the connection can serve another request: the last one's result came and nothing
  // else is on its way.
  bool Clean() const { return resultSeen_ && msgid_ < 0; }
  // Search continuation references the server sent instead of entries, so far.
  const std::vector<std::string>& References() const { return references_; }
  // The URLs of a referral the server answered with instead (result LDAP_REFERRAL).
  const std::vector<std::string>& Referral() const { return referral_; }
  // The server's own words with its result (why it refused a search), as it sent them.
  const std::string& Diagnostic() const { return diagnostic_; }

 private:
  int Request();
  int ReadPage();
  int ReadPageOnce();
  // With `waiting`, it waits for nothing: true there when nothing more has arrived yet.
  int NextInChain(LDAPMessage*& entry, bool* waiting = nullptr);
  int Take(LDAPMessage* message, LDAPMessage*& entry);
  void NoteReferences(LDAPMessage* reference);
  int ParseResult(LDAPMessage* result, LDAPControl*** controls);
  int Fail(int rc);

  LDAP* ld_;
  LdapLease* lease_;
  SearchRequest request_;
  WaitLimit timeout_;
  int msgid_ = -1;  // the request on its way, -1: none
  // Paged: the page being handed out, in the chains of messages it came in.
  std::vector<MessageOwner> chains_;
  std::vector<LDAPMessage*> page_;
  size_t next_ = 0;
  // At once, or arrived whole: what has arrived, and the next message of it to look at.
  MessageOwner chain_;
  LDAPMessage* chainNext_ = nullptr;
  BervalOwner cookie_;
  int pageSize_ = kPageSize;
  PageGuard guard_;
  std::vector<std::string> references_;
  std::vector<std::string> referral_;
  std::string diagnostic_;
  bool done_ = false;
  bool resultSeen_ = false;
  bool fromArrived_ = false;
  bool lastPage_ = false;  // Finish: no page after this one
  int failed_ = LDAP_SUCCESS;
};

// The answer to a request other than a search (who-am-I) on the connection of a lease, waited for
// as a stream waits. One that did not come whole is abandoned, and its connection dropped, when
// this goes: its answer would meet the connection's next user.
class PendingAnswer {
 public:
  PendingAnswer() = default;
  PendingAnswer(LdapLease* lease, int msgid) : lease_(lease), msgid_(msgid) {}
  ~PendingAnswer() { Abandon(); }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  PendingAnswer(PendingAnswer&& other) noexcept;
  PendingAnswer& operator=(PendingAnswer&& other) noexcept;

  bool Sent() const { return msgid_ >= 0; }
  // Waits for the answer at most `timeout`: LDAP_SUCCESS with `out` holding it, else as Await.
  int Await(WaitLimit timeout, MessageOwner& out);

 private:
  void Abandon();
  LdapLease* lease_ = nullptr;
  int msgid_ = -1;
};

// Searches asked for at once, many side by side on one connection, each wanted whole (its entries
// and result together) and taken in whatever order the server answers them: a walk's read-ahead.
// What is still on its way when the batch is given up, or goes, is abandoned and the connection
// dropped: its answers would meet the connection's next user.
class SearchBatch {
 public:
  SearchBatch(LdapLease& lease, WaitLimit timeout) : lease_(lease), timeout_(timeout) {}
  ~SearchBatch() { GiveUp(); }
  SearchBatch(const SearchBatch&) = delete;
  SearchBatch& operator=(const SearchBatch&) = delete;

  // Sends a search asked for at once, for at most a page of entries (one with more fails with the
  // size limit, for the caller to read the ordinary way); its id, or -1 when it could not be sent.
  int Send(const SearchRequest& request);
  // A request whose answer is no longer wanted: abandoned, if it is still on its way.
  void Forget(int msgid);
  // One whole answer, of any request sent: waiting at most the time-out, or with `wait` false only
  // taking one that has arrived (LDAP_SUCCESS and `out` empty when none has). A stop, a time-out or
  // a broken connection gives the batch up.
  int Collect(bool wait, MessageOwner& out);
  void GiveUp();

 private:
  LdapLease& lease_;
  WaitLimit timeout_;
  std::unordered_set<int> onTheirWay_;
  bool refused_ = false;  // a request could not be sent: the connection is in doubt
};

// Whether a connection that no login opened answers: a base search of the root DSE, blocking for
// at most `timeout`, for the thread that opens a connection beside the caller's wait (so it
// neither calls the pump nor watches the stop token: the wait beside it does). Returns an LDAP
// result code.
int ProbeRoot(LDAP* ld, struct timeval timeout);

}  // namespace qm
