// The paging loop and the entry reader.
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
const char* const kNoAttrs[] = {LDAP_NO_ATTRS, nullptr};

namespace {

struct ControlsOwner {
  LDAPControl** controls = nullptr;
  ~ControlsOwner() {
    if (controls != nullptr) ldap_controls_free(controls);
  }
};

struct ValuesOwner {
  struct berval** values = nullptr;
  ~ValuesOwner() {
    if (values != nullptr) ldap_value_free_len(values);
  }
};

}  // namespace

bool ParseCount(std::string_view text, uint32_t& count) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0x7FFFFFFF) return false;
  count = static_cast<uint32_t>(value);
  return true;
}

std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attr) {
  ValuesOwner v;
  v.values = ldap_get_values_len(ld, entry, attr);
  std::vector<std::string> out;
  for (int i = 0; v.values != nullptr && v.values[i] != nullptr; ++i) {
    out.emplace_back(v.values[i]->bv_val, v.values[i]->bv_len);
  }
  return out;
}

DirStatus ReadRawEntry(LDAP* ld, LDAPMessage* entry, RawEntry& out) {
  out = RawEntry{};
  BerElement* ber = nullptr;
  struct berval bv {};
  if (ldap_get_dn_ber(ld, entry, &ber, &bv) != LDAP_SUCCESS) {
    if (ber != nullptr) ber_free(ber, 0);
    return kErrServer;
  }
  out.dn.assign(bv.bv_val, bv.bv_len);
  struct berval* values = nullptr;
  while (ldap_get_attribute_ber(ld, entry, ber, &bv, &values) == LDAP_SUCCESS &&
         bv.bv_val != nullptr) {
    std::string_view attr(bv.bv_val, bv.bv_len);
    for (struct berval* v = values; v != nullptr && v->bv_val != nullptr; ++v) {
      std::string_view value(v->bv_val, v->bv_len);
      if (EqualsNoCase(attr, "objectClass")) {
        out.classes.emplace_back(value);
      } else if (EqualsNoCase(attr, "structuralObjectClass")) {
        out.structural.assign(value);
      } else if (EqualsNoCase(attr, "hasSubordinates")) {
        out.hasSubordinates = EqualsNoCase(value, "TRUE");
        out.told = true;
      } else if (!out.counted && (EqualsNoCase(attr, "numSubordinates") ||
                                  EqualsNoCase(attr, "subordinateCount"))) {
        out.counted = ParseCount(value, out.childCount);
        out.told = out.told || out.counted;
      }
    }
    ber_memfree(values);
    values = nullptr;
  }
  ber_free(ber, 0);
  return kOk;
}

DirStatus EntryFrom(LDAP* ld, LDAPMessage* entry, EntryRecord& out, bool* told) {
  RawEntry raw;
  if (DirStatus s = ReadRawEntry(ld, entry, raw); s != kOk) return s;
  if (told != nullptr) *told = raw.told;
  if (LdapDnFirstRdn(raw.dn, out.name) != kOk) return kErrBadName;
  out.objectClass = StructuralClass(raw.structural, raw.classes);
  out.childCount = raw.childCount;
  bool container = AnyContainerClass(raw.classes) || raw.hasSubordinates || raw.childCount > 0;
  out.flags = container ? kEntryFlagContainer : 0;
  return kOk;
}

int WaitResult(LDAP* ld, int msgid, int all, struct timeval timeout, LDAPMessage** result) {
  if (!HasWaitHook()) return ldap_result(ld, msgid, all, &timeout, result);
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(timeout.tv_sec) +
                  std::chrono::microseconds(timeout.tv_usec);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    auto slice = std::min<std::chrono::microseconds>(left, kWaitSlice);
    struct timeval wait {};
    wait.tv_sec = static_cast<time_t>(slice.count() / 1000000);
    wait.tv_usec = static_cast<suseconds_t>(slice.count() % 1000000);
    if (int got = ldap_result(ld, msgid, all, &wait, result); got != 0) return got;
    CallWaitHook();
  }
}

int WaitFailed(LDAP* ld, int msgid, int got) {
  if (got == 0) {
    ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    return LDAP_TIMEOUT;
  }
  int code = LDAP_SERVER_DOWN;
  ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
  return code == LDAP_SUCCESS ? LDAP_SERVER_DOWN : code;
}

int Finish(LDAP* ld, int msgid, struct timeval timeout, MessageOwner& result) {
  result.Reset();
  int got = WaitResult(ld, msgid, LDAP_MSG_ALL, timeout, &result.msg);
  if (got <= 0) return WaitFailed(ld, msgid, got);
  int rc = LDAP_SUCCESS;
  if (ldap_parse_result(ld, result.msg, &rc, nullptr, nullptr, nullptr, nullptr, 0) !=
      LDAP_SUCCESS) {
    return LDAP_OTHER;
  }
  return rc;
}

DirStatus ReadEntryOn(LDAP* ld, const std::string& dn, struct timeval timeout, EntryRecord& entry,
                      int& rc) {
  MessageOwner res;
  int msgid = -1;
  rc = ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                       const_cast<char**>(kEntryAttrs), 0, nullptr, nullptr, &timeout, 1, &msgid);
  if (rc == LDAP_SUCCESS) rc = Finish(ld, msgid, timeout, res);
  if (rc != LDAP_SUCCESS) return MapLdapError(rc);
  LDAPMessage* found = ldap_first_entry(ld, res.msg);
  if (found == nullptr) return kErrNoSuchEntry;
  return EntryFrom(ld, found, entry);
}

// --- PagedSearch

PagedSearch::PagedSearch(LDAP* ld, std::string dn, int scope, const char* const* attrs,
                         bool attrsOnly, struct timeval timeout, std::string filter)
    : ld_(ld),
      dn_(std::move(dn)),
      filter_(std::move(filter)),
      scope_(scope),
      attrs_(attrs),
      attrsOnly_(attrsOnly),
      timeout_(timeout) {}

PagedSearch::~PagedSearch() {
  if (pending_ >= 0) ldap_abandon_ext(ld_, pending_, nullptr, nullptr);
  ber_memfree(cookie_.bv_val);
}

// Asks for the page that continues at the cookie (empty: the first page).
int PagedSearch::Request() {
  LDAPControl* control = nullptr;
  struct berval copy = cookie_;
  int rc = ldap_create_page_control(ld_, pageSize_, &copy, 0, &control);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPControl* controls[] = {control, nullptr};
  struct timeval timeout = timeout_;
  rc = ldap_search_ext(ld_, dn_.c_str(), scope_, filter_.c_str(), const_cast<char**>(attrs_),
                       attrsOnly_ ? 1 : 0, controls, nullptr, &timeout, 0, &pending_);
  ldap_control_free(control);
  if (rc != LDAP_SUCCESS) pending_ = -1;
  return rc;
}

// Waits for the page asked for under `msgid`; on success the cookie then continues after it (empty
// after the last page, or when the server does not page), and on failure it stays the one that
// asked for the page, so the page can be asked for again.
int PagedSearch::Read(int msgid) {
  page_.Reset();
  int got = WaitResult(ld_, msgid, LDAP_MSG_ALL, timeout_, &page_.msg);
  if (got <= 0) return WaitFailed(ld_, msgid, got);
  int result = LDAP_SUCCESS;
  ControlsOwner returned;
  if (ldap_parse_result(ld_, page_.msg, &result, nullptr, nullptr, nullptr, &returned.controls,
                        0) != LDAP_SUCCESS) {
    return LDAP_OTHER;
  }
  if (result != LDAP_SUCCESS) return result;
  LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned.controls, nullptr);
  ber_int_t estimate = 0;
  struct berval next {};
  if (response != nullptr &&
      ldap_parse_pageresponse_control(ld_, response, &estimate, &next) != LDAP_SUCCESS) {
    next = {};
  }
  ber_memfree(cookie_.bv_val);
  cookie_ = next;
  std::string firstDn;
  if (LDAPMessage* first = ldap_first_entry(ld_, page_.msg)) {
    char* dn = ldap_get_dn(ld_, first);
    if (dn != nullptr) firstDn = dn;
    ldap_memfree(dn);
  }
  std::string_view cookie(cookie_.bv_val != nullptr ? cookie_.bv_val : "", cookie_.bv_len);
  if (!guard_.Accept(cookie, ldap_count_entries(ld_, page_.msg), estimate, firstDn)) {
    return LDAP_PROTOCOL_ERROR;
  }
  return LDAP_SUCCESS;
}

int PagedSearch::NextOnce(LDAPMessage*& page) {
  int rc = pending_ < 0 ? Request() : LDAP_SUCCESS;
  if (rc == LDAP_SUCCESS) rc = Read(std::exchange(pending_, -1));
  if (rc != LDAP_SUCCESS) return rc;
  done_ = cookie_.bv_len == 0;
  // A request that fails here is asked again at the next call, where its failure counts.
  if (!done_) Request();
  page = page_.msg;
  return LDAP_SUCCESS;
}

int PagedSearch::Next(LDAPMessage*& page) {
  page = nullptr;
  if (done_ || failed_) return failed_ ? LDAP_OTHER : LDAP_SUCCESS;
  int first = NextOnce(page);
  int rc = first;
  while (rc == LDAP_SIZELIMIT_EXCEEDED && pageSize_ > kMinPageSize) {
    pageSize_ /= 2;
    rc = NextOnce(page);
  }
  if (rc != LDAP_SUCCESS) {
    failed_ = true;  // the connection's paged-search state is unknown now
    // Smaller pages did not help: the limit is on the search, as the first answer said.
    return first == LDAP_SIZELIMIT_EXCEEDED ? first : rc;
  }
  return LDAP_SUCCESS;
}

// --- PageGuard

bool PageGuard::Accept(std::string_view cookie, int entries, int estimate,
                       std::string_view firstDn) {
  ++pages_;
  emptyRun_ = entries > 0 ? 0 : emptyRun_ + 1;
  if (cookie.empty()) return true;
  // Some servers keep one cookie for a whole search (389 Directory Server's is a slot number), so
  // only a cookie that brings the same page again means no progress.
  if (cookie == lastCookie_ && entries > 0 && firstDn == lastFirstDn_) return false;
  lastCookie_.assign(cookie);
  lastFirstDn_.assign(firstDn);
  // Every page but the last holds an entry, so there cannot be more pages than announced entries.
  if (estimate > estimate_) estimate_ = estimate;
  if (estimate_ > 0 && pages_ > static_cast<long>(estimate_) + 1) return false;
  return emptyRun_ <= kMaxEmptyRun;
}

}  // namespace qm
