// The search loop, the wait under it and the entry reader.
#include "LdapSearch.h"

#include <lber.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "DirClient.h"
#include "DirNames.h"
#include "EntryClasses.h"
#include "LdapSession.h"
#include "WaitHook.h"

namespace qm {

const char* const kEntryAttrs[] = {"structuralObjectClass", "objectClass",      "hasSubordinates",
                                   "numSubordinates",       "subordinateCount", nullptr};
const char* const kEntryIdentityAttrs[] = {
    "structuralObjectClass", "objectClass", "hasSubordinates", "numSubordinates",
    "subordinateCount",      "entryUUID",   "objectGUID",      "nsUniqueId",      nullptr};
const char* const kNoAttrs[] = {LDAP_NO_ATTRS, nullptr};

namespace {

// libldap's one wait: LDAP_SUCCESS with `out` holding what came, LDAP_TIMEOUT when nothing came
// within `wait`, else the connection's failure.
int TakeArrived(LDAP* ld, int msgid, int how, struct timeval wait, MessageOwner& out) {
  int got = ldap_result(ld, msgid, how, &wait, out.out());
  if (got > 0) return LDAP_SUCCESS;
  out.Reset();
  if (got == 0) return LDAP_TIMEOUT;
  int code = LDAP_SERVER_DOWN;
  ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
  return code == LDAP_SUCCESS ? LDAP_SERVER_DOWN : code;
}

}  // namespace

int Await(LDAP* ld, int msgid, int how, const WaitLimit& timeout, MessageOwner& out) {
  out.Reset();
  Deadline deadline = Deadline::In(std::chrono::seconds(timeout.each.tv_sec) +
                                   std::chrono::microseconds(timeout.each.tv_usec));
  while (true) {
    if (timeout.StopRequested()) return LDAP_USER_CANCELLED;
    auto left = deadline.Left();
    if (left.count() <= 0) return LDAP_TIMEOUT;
    auto slice = std::min<std::chrono::microseconds>(left, kWaitSlice);
    struct timeval wait {};
    wait.tv_sec = static_cast<time_t>(slice.count() / 1000000);
    wait.tv_usec = static_cast<suseconds_t>(slice.count() % 1000000);
    int rc = TakeArrived(ld, msgid, how, wait, out);
    // Every message too, not only a slice without one: a server that trickles its answer out
    // would otherwise hold the program's events for as long as it takes.
    timeout.Pump();
    if (rc != LDAP_TIMEOUT) return rc;
  }
}

// --- SearchStream

SearchStream::SearchStream(LDAP* ld, LdapLease* lease, SearchRequest request,
                           WaitLimit timeout)
    : ld_(ld), lease_(lease), request_(std::move(request)), timeout_(timeout) {
  if (int rc = Request(); rc != LDAP_SUCCESS) Fail(rc);
}

SearchStream::SearchStream(LDAP* ld, LdapLease* lease, SearchRequest request,
                           WaitLimit timeout, int sent)
    : ld_(ld), lease_(lease), request_(std::move(request)), timeout_(timeout), msgid_(sent) {
  if (sent < 0) Fail(LDAP_OTHER);
}

SearchStream::SearchStream(LDAP* ld, LdapLease* lease, MessageOwner arrived, WaitLimit timeout)
    : ld_(ld), lease_(lease), timeout_(timeout), chain_(std::move(arrived)) {
  request_.paged = false;
  chainNext_ = chain_.get();
  fromArrived_ = true;
}

SearchStream::~SearchStream() {
  if (msgid_ >= 0) ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
  // A request still on its way, or a failure that left the server's state of it unknown: its
  // answers (or its paged-search state) would meet the connection's next user.
  if (lease_ != nullptr && !Clean()) lease_->Drop();
}

int SearchStream::Fail(int rc) {
  // A server may work on one search of a whole subtree for longer than the time-out and still
  // answer everything else (which the walk then asks instead): only the time-out of any other
  // search says that the server has fallen silent.
  if (rc == LDAP_TIMEOUT && lease_ != nullptr && request_.scope != LDAP_SCOPE_SUBTREE) {
    lease_->NoteSilent();
  }
  if (failed_ == LDAP_SUCCESS) failed_ = rc;
  return failed_;
}

namespace {

int SendPage(LDAP* ld, const SearchRequest& request, struct timeval timeout,
             const struct berval* cookie, int pageSize, int& msgid) {
  ControlOwner control, manage, sync, deleted;
  LDAPControl* controls[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  size_t n = 0;
  if (request.sync != nullptr && !request.paged) {
    int rc = MakeSyncRequestControl(*request.sync, sync.out());
    if (rc != LDAP_SUCCESS) return rc;
    controls[n++] = sync.get();
  }
  if (request.paged) {
    struct berval copy = cookie != nullptr ? *cookie : berval{};
    int rc = ldap_create_page_control(ld, pageSize, &copy, 0, control.out());
    if (rc != LDAP_SUCCESS) return rc;
    controls[n++] = control.get();
  }
  if (request.showDeleted) {
    int rc = ldap_control_create(kShowDeletedOid, 1, nullptr, 1, deleted.out());
    if (rc != LDAP_SUCCESS) return rc;
    controls[n++] = deleted.get();
  }
  if (request.referralsAsEntries) {
    // Not critical: a server without it sends continuation references instead.
    int rc = ldap_control_create(LDAP_CONTROL_MANAGEDSAIT, 0, nullptr, 1, manage.out());
    if (rc != LDAP_SUCCESS) return rc;
    controls[n++] = manage.get();
  }
  // Paged, each page may take the time-out on the server; at once, the server's own limit
  // applies, and the time-out is for the wait between messages.
  int rc = ldap_search_ext(ld, request.base.c_str(), request.scope, request.filter.c_str(),
                           const_cast<char**>(request.attrs), request.attrsOnly ? 1 : 0,
                           n > 0 ? controls : nullptr, nullptr,
                           request.paged ? &timeout : nullptr, request.sizeLimit, &msgid);
  if (rc != LDAP_SUCCESS) msgid = -1;
  return rc;
}

}  // namespace

int SendSearch(LDAP* ld, const SearchRequest& request, struct timeval timeout, int& msgid) {
  return SendPage(ld, request, timeout, nullptr, kPageSize, msgid);
}

int SearchStream::Request() {
  resultSeen_ = false;
  return SendPage(ld_, request_, timeout_.each, cookie_ ? cookie_.get() : nullptr, pageSize_, msgid_);
}

// Reads the page asked for under msgid_ whole; on success the cookie then continues after it
// (none after the last page, or when the server does not page) and the next page is asked for.
int SearchStream::ReadPageOnce() {
  page_.clear();
  chains_.clear();
  next_ = 0;
  // A server that pages keeps to the size it was asked for; one that ignores the control sends
  // what it has in one page, which must still come to an end.
  const size_t cap = static_cast<size_t>(pageSize_) * 4 + 64;
  LDAPMessage* done = nullptr;
  while (done == nullptr) {
    // Whatever has arrived, in one call: a page is hundreds of messages.
    MessageOwner chain;
    if (int rc = Await(ld_, msgid_, LDAP_MSG_RECEIVED, timeout_, chain); rc != LDAP_SUCCESS) {
      return rc;
    }
    for (LDAPMessage* m = chain.get(); m != nullptr && done == nullptr;
         m = ldap_next_message(ld_, m)) {
      switch (ldap_msgtype(m)) {
        case LDAP_RES_SEARCH_ENTRY:
          page_.push_back(m);
          break;
        case LDAP_RES_SEARCH_REFERENCE:
          NoteReferences(m);
          break;
        case LDAP_RES_SEARCH_RESULT:
          done = m;
          break;
        default:
          return LDAP_PROTOCOL_ERROR;
      }
    }
    chains_.push_back(std::move(chain));
    if (page_.size() > cap) return LDAP_PROTOCOL_ERROR;  // a page that does not end
  }
  msgid_ = -1;
  resultSeen_ = true;
  ControlsOwner returned;
  if (int result = ParseResult(done, returned.out()); result != LDAP_SUCCESS) return result;
  LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned.get(), nullptr);
  ber_int_t estimate = 0;
  struct berval next {};
  if (response != nullptr &&
      ldap_parse_pageresponse_control(ld_, response, &estimate, &next) != LDAP_SUCCESS) {
    return LDAP_DECODING_ERROR;
  }
  BervalOwner nextCookie(next.bv_len > 0 ? ber_bvdup(&next) : nullptr);
  ber_memfree(next.bv_val);
  if (response != nullptr && page_.size() > static_cast<size_t>(pageSize_) * 2 + 16) {
    return LDAP_PROTOCOL_ERROR;  // it pages, but not as asked: nothing bounds it
  }
  std::string firstDn;
  if (!page_.empty()) {
    LdapStringOwner dn(ldap_get_dn(ld_, page_.front()));
    if (dn) firstDn = dn.get();
  }
  std::string_view cookie = nextCookie ? std::string_view(nextCookie.get()->bv_val,
                                                          nextCookie.get()->bv_len)
                                       : std::string_view();
  if (!guard_.Accept(cookie, static_cast<int>(page_.size()), estimate, firstDn)) {
    return LDAP_PROTOCOL_ERROR;
  }
  cookie_ = std::move(nextCookie);
  done_ = !cookie_;
  // A request that fails here is asked again at the next page, where its failure counts.
  if (!done_ && !lastPage_ && Request() != LDAP_SUCCESS) msgid_ = -1;
  return LDAP_SUCCESS;
}

int SearchStream::ReadPage() {
  if (msgid_ < 0) {
    if (int rc = Request(); rc != LDAP_SUCCESS) return rc;
  }
  int first = ReadPageOnce();
  int rc = first;
  while (rc == LDAP_SIZELIMIT_EXCEEDED && pageSize_ > kMinPageSize) {
    pageSize_ /= 2;
    if (rc = Request(); rc == LDAP_SUCCESS) rc = ReadPageOnce();
  }
  // Smaller pages did not help: the limit is on the search, as the first answer said.
  if (rc != LDAP_SUCCESS) return first == LDAP_SIZELIMIT_EXCEEDED ? first : rc;
  return LDAP_SUCCESS;
}

// The result's code; a referral's URLs are kept.
int SearchStream::ParseResult(LDAPMessage* result, LDAPControl*** controls) {
  int code = LDAP_SUCCESS;
  char** urls = nullptr;
  char* diagnostic = nullptr;
  if (ldap_parse_result(ld_, result, &code, nullptr, &diagnostic, &urls, controls, 0) !=
      LDAP_SUCCESS) {
    return LDAP_DECODING_ERROR;
  }
  if (diagnostic != nullptr) {
    diagnostic_ = diagnostic;
    ldap_memfree(diagnostic);
  }
  for (char** u = urls; u != nullptr && *u != nullptr; ++u) referral_.emplace_back(*u);
  ber_memvfree(reinterpret_cast<void**>(urls));
  return code;
}

void SearchStream::NoteReferences(LDAPMessage* reference) {
  char** urls = nullptr;
  if (ldap_parse_reference(ld_, reference, &urls, nullptr, 0) == LDAP_SUCCESS && urls != nullptr) {
    for (char** u = urls; *u != nullptr; ++u) references_.emplace_back(*u);
  }
  ber_memvfree(reinterpret_cast<void**>(urls));
}

int SearchStream::Next(LDAPMessage*& entry) {
  entry = nullptr;
  if (failed_ != LDAP_SUCCESS) return failed_;
  if (request_.paged) {
    while (next_ >= page_.size()) {
      if (done_) return LDAP_SUCCESS;
      if (int rc = ReadPage(); rc != LDAP_SUCCESS) return Fail(rc);
    }
    entry = page_[next_++];
  } else if (int rc = NextInChain(entry); rc != LDAP_SUCCESS) {
    return rc;
  }
  // Between the entries of a long answer too, whether the caller pumps or not.
  if (entry != nullptr) timeout_.Pump();
  return LDAP_SUCCESS;
}

int SearchStream::Poll(LDAPMessage*& entry, bool& waiting) {
  entry = nullptr;
  waiting = false;
  if (failed_ != LDAP_SUCCESS) return failed_;
  return NextInChain(entry, &waiting);
}

void SearchStream::Finish() {
  if (failed_ != LDAP_SUCCESS || done_ || !request_.paged || msgid_ < 0) return;
  lastPage_ = true;
  if (int rc = ReadPageOnce(); rc != LDAP_SUCCESS) Fail(rc);
  page_.clear();
  chains_.clear();
  if (!done_ && lease_ != nullptr) lease_->Drop();
  done_ = true;
}

// The next entry of what has arrived of a search asked for at once, taking in what arrived
// meanwhile when that is used up; or of a search that arrived whole.
int SearchStream::NextInChain(LDAPMessage*& entry, bool* waiting) {
  while (!done_) {
    if (chainNext_ == nullptr) {
      // A response that ended without its result is cut.
      if (fromArrived_) return Fail(LDAP_DECODING_ERROR);
      // One message a call: with the connection's read buffer, a call for all that has arrived
      // takes in tens of thousands of entries from a fast server, holding the program's events
      // and its memory for as long as they take.
      int rc = waiting == nullptr ? Await(ld_, msgid_, LDAP_MSG_ONE, timeout_, chain_)
                                  : TakeArrived(ld_, msgid_, LDAP_MSG_ONE, {0, 0}, chain_);
      if (rc == LDAP_TIMEOUT && waiting != nullptr) {
        *waiting = true;
        return LDAP_SUCCESS;
      }
      if (rc != LDAP_SUCCESS) return Fail(rc);
      chainNext_ = chain_.get();
    }
    LDAPMessage* m = chainNext_;
    chainNext_ = ldap_next_message(ld_, m);
    if (int rc = Take(m, entry); rc != LDAP_SUCCESS) return Fail(rc);
    if (entry != nullptr) return LDAP_SUCCESS;
  }
  return LDAP_SUCCESS;
}

// One message of a search asked for at once: an entry is handed out, a reference noted, the
// result ends the search with its code.
int SearchStream::Take(LDAPMessage* m, LDAPMessage*& entry) {
  entry = nullptr;
  switch (ldap_msgtype(m)) {
    case LDAP_RES_SEARCH_ENTRY:
      entry = m;
      return LDAP_SUCCESS;
    case LDAP_RES_SEARCH_REFERENCE:
      NoteReferences(m);
      return LDAP_SUCCESS;
    case LDAP_RES_SEARCH_RESULT: {
      msgid_ = -1;
      resultSeen_ = true;
      done_ = true;
      if (request_.sync == nullptr) return ParseResult(m, nullptr);
      ControlsOwner returned;
      int code = ParseResult(m, returned.out());
      if (!ReadSyncDone(returned.get(), *request_.sync)) return LDAP_PROTOCOL_ERROR;
      return code;
    }
    case LDAP_RES_INTERMEDIATE:
      // Only a synchronisation has them; anything else there is a server out of step.
      if (request_.sync == nullptr || !ReadSyncInfo(ld_, m, *request_.sync)) {
        return LDAP_PROTOCOL_ERROR;
      }
      return LDAP_SUCCESS;
    default:
      return LDAP_PROTOCOL_ERROR;
  }
}

// --- SearchBatch

int SearchBatch::Send(const SearchRequest& request) {
  SearchRequest atOnce = request;
  atOnce.paged = false;
  atOnce.sizeLimit = kPageSize;
  int msgid = -1;
  if (SendSearch(lease_.get(), atOnce, timeout_.each, msgid) != LDAP_SUCCESS) {
    refused_ = true;
    return -1;
  }
  onTheirWay_.insert(msgid);
  return msgid;
}

void SearchBatch::Forget(int msgid) {
  if (onTheirWay_.erase(msgid) != 0) ldap_abandon_ext(lease_.get(), msgid, nullptr, nullptr);
}

int SearchBatch::Collect(bool wait, MessageOwner& out) {
  out.Reset();
  int rc = LDAP_SUCCESS;
  if (!wait) {
    rc = TakeArrived(lease_.get(), LDAP_RES_ANY, LDAP_MSG_ALL, {0, 0}, out);
    if (rc == LDAP_TIMEOUT) return LDAP_SUCCESS;  // nothing has arrived
  } else {
    rc = Await(lease_.get(), LDAP_RES_ANY, LDAP_MSG_ALL, timeout_, out);
  }
  if (rc != LDAP_SUCCESS) {
    out.Reset();
    if (rc == LDAP_TIMEOUT) lease_.NoteSilent();
    GiveUp();
    return rc;
  }
  onTheirWay_.erase(ldap_msgid(out.get()));
  return LDAP_SUCCESS;
}

void SearchBatch::GiveUp() {
  if (onTheirWay_.empty() && !refused_) return;
  for (int msgid : onTheirWay_) ldap_abandon_ext(lease_.get(), msgid, nullptr, nullptr);
  onTheirWay_.clear();
  lease_.Drop();
}

// --- PendingAnswer

PendingAnswer::PendingAnswer(PendingAnswer&& other) noexcept
    : lease_(std::exchange(other.lease_, nullptr)), msgid_(std::exchange(other.msgid_, -1)) {}

PendingAnswer& PendingAnswer::operator=(PendingAnswer&& other) noexcept {
  if (this != &other) {
    Abandon();
    lease_ = std::exchange(other.lease_, nullptr);
    msgid_ = std::exchange(other.msgid_, -1);
  }
  return *this;
}

int PendingAnswer::Await(WaitLimit timeout, MessageOwner& out) {
  if (msgid_ < 0 || lease_ == nullptr) return LDAP_OTHER;
  int rc = qm::Await(lease_->get(), msgid_, LDAP_MSG_ALL, timeout, out);
  if (rc == LDAP_TIMEOUT) lease_->NoteSilent();
  if (rc == LDAP_SUCCESS) msgid_ = -1;
  return rc;
}

void PendingAnswer::Abandon() {
  if (msgid_ < 0 || lease_ == nullptr || lease_->get() == nullptr) return;
  ldap_abandon_ext(lease_->get(), msgid_, nullptr, nullptr);
  lease_->Drop();
  msgid_ = -1;
}

int ProbeRoot(LDAP* ld, struct timeval timeout) {
  MessageOwner res;
  return ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)",
                           const_cast<char**>(kNoAttrs), 0, nullptr, nullptr, &timeout, 1,
                           res.out());
}

// --- PageGuard

bool PageGuard::Accept(std::string_view cookie, int entries, int estimate,
                       std::string_view firstDn) {
  ++pages_;
  // Nearly empty pages that keep coming: no server limits its pages below the smallest one this
  // client asks for, so a long run of them is a server going on for ever, not a large result.
  emptyRun_ = entries >= kMinPageSize ? 0 : emptyRun_ + 1;
  if (cookie.empty()) return true;
  // Some servers keep one cookie for a whole search (389 Directory Server's is a slot number), so
  // only a cookie that brings the same page again means no progress.
  if (cookie == lastCookie_ && entries > 0 && firstDn == lastFirstDn_) return false;
  // Whatever the cookies, a page that starts where an earlier one started is the search going
  // round again.
  if (entries > 0 && !firstDns_.emplace(firstDn).second) return false;
  lastCookie_.assign(cookie);
  lastFirstDn_.assign(firstDn);
  // Every page but the last holds an entry, so there cannot be more pages than announced entries.
  if (estimate > estimate_) estimate_ = estimate;
  if (estimate_ > 0 && pages_ > static_cast<long>(estimate_) + 1) return false;
  return emptyRun_ <= kMaxEmptyRun;
}

}  // namespace qm
