// Reading the change feed of a subtree and bringing the last tally up to date with it.
#include "LdapRecount.h"

#include <cstring>
#include <utility>
#include <vector>

#include "EntryClasses.h"
#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapIncremental.h"
#include "LdapSearch.h"
#include "LdapSnapshot.h"

namespace qm {

namespace {

constexpr const char* kSyncPrefix = "sync ";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The refresh from `feed.cookie` on `lease`, into `changes`; `why` when what came cannot serve.
int ReadFeed(LdapLease& lease, const std::string& dn, WaitLimit timeout, SyncFeed& feed,
             std::vector<FeedChange>& changes, std::string& why) {
  SearchRequest request = SubtreeRequest(dn, false, true);
  request.sync = &feed;
  SearchStream search(lease.get(), &lease, std::move(request), timeout);
  while (true) {
    LDAPMessage* entry = nullptr;
    if (int rc = search.Next(entry); rc != LDAP_SUCCESS) return rc;
    if (entry == nullptr) break;
    SyncState state{};
    SyncUuid uuid{};
    if (!ReadSyncState(lease.get(), entry, state, uuid)) {
      why = "the server sent a change without its synchronisation state";
      return LDAP_SUCCESS;
    }
    FeedChange change;
    std::memcpy(change.id.bytes.data(), uuid.data(), uuid.size());
    if (state == SyncState::kPresent) {
      feed.presentPhase = true;
      continue;
    }
    if (state == SyncState::kDelete) {
      change.deleted = true;
    } else if (ReadRawEntry(lease.get(), entry, change.entry) != kOk) {
      why = "the server sent a change that could not be read";
      return LDAP_SUCCESS;
    } else if (!change.entry.refs.empty()) {
      why = "the subtree holds references to other servers";
      return LDAP_SUCCESS;
    }
    changes.push_back(std::move(change));
  }
  if (!search.References().empty()) why = "the subtree holds references to other servers";
  return LDAP_SUCCESS;
}

}  // namespace

std::string SyncFeedState(const std::string& cookie) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = kSyncPrefix;
  for (unsigned char c : cookie) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool SyncCookieOf(const std::string& feedState, std::string& cookie) {
  size_t n = std::strlen(kSyncPrefix);
  if (feedState.compare(0, n, kSyncPrefix) != 0 || (feedState.size() - n) % 2 != 0 ||
      feedState.size() - n > 2 * kMaxSyncCookie) {
    return false;
  }
  cookie.clear();
  for (size_t i = n; i < feedState.size(); i += 2) {
    int hi = HexDigit(feedState[i]), lo = HexDigit(feedState[i + 1]);
    if (hi < 0 || lo < 0) return false;
    cookie += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

DirStatus Recount(LdapPool& pool, Referrals& referrals, const LdapNamingContexts& contexts,
                  const RdnPath& path, const TallyRequest& request, SubtreeTally& out,
                  std::string& why) {
  const SubtreeTally& base = *request.since;
  std::string cookie;
  if (!request.counts.empty()) {
    why = "named counts are counted in full";
  } else if (why = WhyNoIncrementalBase(base); !why.empty()) {
  } else if (!SyncCookieOf(base.feedState, cookie)) {
    why = "the last count kept no state of the server's change feed";
  } else if (contexts.IsVirtual(path) || !contexts.NestedBelow(path).empty()) {
    why = "the subtree spans more than one naming context";
  } else if (FoldCase(base.nodes[0].name) != FoldCase(JoinDotted(path))) {
    why = "the last count is of another container";
  }
  if (!why.empty()) return kOk;
  if (!contexts.Within(path)) return kErrNoSuchEntry;
  std::string dn;
  if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
  Referrals::Target target;
  if (DirStatus s = referrals.Route(dn, target); s != kOk) return s;
  if (target.part != nullptr || target.pool != &pool) {
    why = "the subtree lies on another server";
    return kOk;
  }
  LdapLease lease;
  if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
  SyncFeed feed;
  feed.cookie = cookie;
  feed.critical = true;  // a server without it must refuse, not answer with everything
  std::vector<FeedChange> changes;
  int rc = ReadFeed(lease, target.dn, pool.Timeout(), feed, changes, why);
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  if (rc == kSyncRefreshRequired) {
    why = "the server refused the state kept at the last count and asks for a full read";
  } else if (rc == LDAP_UNWILLING_TO_PERFORM) {
    // What a server restored from a backup says of a cookie from after its backup.
    why = "the server refused the state kept at the last count";
  } else if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION) {
    why = "the server offers no change feed for this subtree";
  } else if (rc != LDAP_SUCCESS) {
    why = std::string("the change feed could not be read (") + ldap_err2string(rc) + ")";
  } else if (why.empty() && !feed.done) {
    why = "the server did not say its change feed was complete";
  } else if (why.empty() && feed.presentPhase) {
    why = "the server's change log does not reach back to the last count";
  }
  if (!why.empty()) return kOk;
  std::vector<FeedChange> ordered;
  ordered.reserve(feed.deleted.size() + changes.size());
  for (const SyncUuid& uuid : feed.deleted) {
    FeedChange gone;
    std::memcpy(gone.id.bytes.data(), uuid.data(), uuid.size());
    gone.deleted = true;
    ordered.push_back(std::move(gone));
  }
  for (FeedChange& c : changes) ordered.push_back(std::move(c));
  if (!ApplyFeed(base, dn, ordered, out, why)) return kOk;
  out.feedState = SyncFeedState(feed.newCookie.empty() ? cookie : feed.newCookie);
  out.incremental = true;
  return kOk;
}

}  // namespace qm
