// Reading the change feed of a subtree and bringing the last tally up to date with it.
#include "LdapRecount.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "DirNames.h"
#include "EntryClasses.h"
#include "LdapChangelog.h"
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
// `byIdentity`: deletions left to the change log, which proves them (ReadChangelogSince), and
// an entry sent with its nsUniqueId must be named by it.
// `whileAsked` runs once the request is on its way, before its answer is read, so that the server
// prepares it meanwhile; false: nothing is read.
int ReadFeed(LdapLease& lease, const std::string& dn, WaitLimit timeout, SyncFeed& feed,
             std::vector<FeedChange>& changes, std::string& why, bool byIdentity = false,
             const std::function<bool()>& whileAsked = {}) {
  SearchRequest request = SubtreeRequest(dn, false, true);
  request.sync = &feed;
  SearchStream search(lease.get(), &lease, std::move(request), timeout);
  if (whileAsked && !whileAsked()) return LDAP_OTHER;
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
      if (byIdentity) continue;
      change.deleted = true;
    } else if (ReadRawEntry(lease.get(), entry, change.entry) != kOk) {
      why = "the server sent a change that could not be read";
      return LDAP_SUCCESS;
    } else if (!change.entry.refs.empty()) {
      why = "the subtree holds references to other servers";
      return LDAP_SUCCESS;
    } else if (byIdentity && !change.entry.identity.empty() &&
               IdentityFrom(change.entry.identity) != change.id) {
      // Its synchronisation names an entry by its nsUniqueId; the change log must name the same.
      why = "the server's synchronisation names an entry otherwise than by its nsUniqueId";
      return LDAP_SUCCESS;
    }
    changes.push_back(std::move(change));
  }
  if (!search.References().empty()) why = "the subtree holds references to other servers";
  return LDAP_SUCCESS;
}

}  // namespace

namespace {

const char* const kUsnPrefix = "usn ";

std::string HexOf(std::string_view bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The one entry of a base search of `dn` for `attrs`: each attribute's first value.
int ReadOne(LdapLease& lease, const std::string& dn, const char* const* attrs, WaitLimit timeout,
            std::vector<std::string>& values) {
  SearchRequest request;
  request.base = dn;
  request.scope = LDAP_SCOPE_BASE;
  request.attrs = attrs;
  SearchStream search(lease.get(), &lease, std::move(request), timeout);
  LDAPMessage* entry = nullptr;
  values.clear();
  if (int rc = search.Next(entry); rc != LDAP_SUCCESS) return rc;
  if (entry == nullptr) return LDAP_NO_SUCH_OBJECT;
  for (const char* const* a = attrs; *a != nullptr; ++a) {
    std::vector<std::string> all = Values(lease.get(), entry, *a);
    values.push_back(all.empty() ? std::string() : all.front());
  }
  while (entry != nullptr) {
    if (int rc = search.Next(entry); rc != LDAP_SUCCESS) return rc;
  }
  return LDAP_SUCCESS;
}

// The naming context that holds tree DN `dn`: the deepest one above it.
std::string NamingContextOf(const LdapNamingContexts& contexts, const std::string& dn) {
  std::string normal = NormalDn(dn), best;
  size_t bestSize = 0;
  for (const RdnPath& root : contexts.Roots()) {
    std::string rootDn;
    if (PathToLdapDn(root, rootDn) != kOk) continue;
    std::string rootNormal = NormalDn(rootDn);
    if (DnWithin(normal, rootNormal) && (best.empty() || rootNormal.size() > bestSize)) {
      best = rootDn;
      bestSize = rootNormal.size();
    }
  }
  return best;
}

const char* const kUsnFeedAttrs[] = {"structuralObjectClass", "objectClass", "ref", "objectGUID",
                                     "isDeleted", "uSNCreated", nullptr};

// Samba evaluates `uSNChanged>=N` entry by entry over the whole naming context, but finds each
// `uSNChanged=N` in its index: up to this many numbers are asked for one by one.
constexpr uint64_t kMaxUsnTerms = 1000;
// Entries that came into the subtree from elsewhere are read with all they hold, each with a
// search of its own: past this many, the subtree is counted in full.
constexpr size_t kMaxArrivals = 64;

// The entries of `request` as changes, and the uSNCreated of each (0 where it shows none).
int ReadUsnEntries(LdapLease& lease, SearchRequest request, WaitLimit timeout,
                   std::vector<FeedChange>& changes, std::vector<uint64_t>& created,
                   std::string& why) {
  SearchStream search(lease.get(), &lease, std::move(request), timeout);
  while (true) {
    LDAPMessage* entry = nullptr;
    if (int rc = search.Next(entry); rc != LDAP_SUCCESS) return rc;
    if (entry == nullptr) return LDAP_SUCCESS;
    FeedChange change;
    if (ReadRawEntry(lease.get(), entry, change.entry) != kOk || change.entry.identity.empty()) {
      why = "the domain controller sent a change without its objectGUID";
      return LDAP_SUCCESS;
    }
    change.id = IdentityFrom(change.entry.identity);
    std::vector<std::string> deleted = Values(lease.get(), entry, "isDeleted");
    change.deleted = !deleted.empty() && EqualsNoCase(deleted.front(), "TRUE");
    if (!change.deleted && !change.entry.refs.empty()) {
      why = "the subtree holds references to other servers";
      return LDAP_SUCCESS;
    }
    std::vector<std::string> usn = Values(lease.get(), entry, "uSNCreated");
    created.push_back(!usn.empty() && !usn.front().empty() && usn.front().size() <= 19 &&
                              usn.front().find_first_not_of("0123456789") == std::string::npos
                          ? std::stoull(usn.front())
                          : 0);
    changes.push_back(std::move(change));
  }
}

// Every entry of the naming context `nc` whose last change lies in [from, to] (`to` 0: from `from`
// on), deleted ones too: those in the subtree are its changes, a deleted one (or one moved out)
// is gone.
int ReadUsnFeed(LdapLease& lease, const std::string& nc, uint64_t from, uint64_t to,
                WaitLimit timeout, std::vector<FeedChange>& changes, std::vector<uint64_t>& created,
                std::string& why) {
  std::string filter;
  if (to == 0) {
    filter = "(uSNChanged>=" + std::to_string(from) + ")";
  } else {
    filter = "(|";
    for (uint64_t usn = from; usn <= to; ++usn) {
      filter += "(uSNChanged=" + std::to_string(usn) + ")";
    }
    filter += ")";
  }
  SearchRequest request = SearchRequest::Names(nc, LDAP_SCOPE_SUBTREE, std::move(filter));
  request.attrs = kUsnFeedAttrs;
  request.attrsOnly = false;
  request.showDeleted = true;
  // Samba's paged results cost more than the search itself; a number names at most one entry,
  // so the numbers asked for one by one bound the answer and it is asked for at once.
  request.paged = to == 0;
  return ReadUsnEntries(lease, std::move(request), timeout, changes, created, why);
}

// An entry that came into the subtree from elsewhere (it existed at the last count, which did not
// hold it) brings what it holds, whose entries did not change and so are not among the changes:
// each one is read with everything below it, after the changes, as it is now.
int ReadArrivals(LdapLease& lease, const SubtreeTally& base, const std::string& top,
                 uint64_t was, WaitLimit timeout, std::vector<FeedChange>& changes,
                 std::vector<uint64_t>& created, std::string& why) {
  const std::string topNormal = NormalDn(top);
  // Those that existed at the last count (or may have: no uSNCreated shown), then the ones among
  // them that it did not hold.
  std::vector<std::pair<EntryIdentity, std::string>> older;
  for (size_t i = 0; i < changes.size(); ++i) {
    const FeedChange& c = changes[i];
    if (c.deleted || created[i] > was) continue;
    std::string normal = NormalDn(c.entry.dn);
    if (normal != topNormal && DnWithin(normal, topNormal)) older.emplace_back(c.id, c.entry.dn);
  }
  std::sort(older.begin(), older.end());
  std::vector<bool> held(older.size(), false);
  if (!older.empty()) {
    auto before = [](const auto& o, const EntryIdentity& id) { return o.first < id; };
    for (const TallyEntry& e : base.entries) {
      auto it = std::lower_bound(older.begin(), older.end(), e.id, before);
      if (it != older.end() && it->first == e.id) held[it - older.begin()] = true;
    }
  }
  std::vector<std::string> arrived;
  for (size_t i = 0; i < older.size(); ++i) {
    if (!held[i]) arrived.push_back(older[i].second);
  }
  if (arrived.size() > kMaxArrivals) {
    why = "more entries came into the subtree from elsewhere than are read one by one";
    return LDAP_SUCCESS;
  }
  for (const std::string& dn : arrived) {
    SearchRequest request = SearchRequest::Names(dn, LDAP_SCOPE_SUBTREE);
    request.attrs = kUsnFeedAttrs;
    request.attrsOnly = false;
    int rc = ReadUsnEntries(lease, std::move(request), timeout, changes, created, why);
    if (rc == LDAP_NO_SUCH_OBJECT) {
      why = "an entry that came into the subtree moved on while the changes were read";
      return LDAP_SUCCESS;
    }
    if (rc != LDAP_SUCCESS || !why.empty()) return rc;
  }
  return LDAP_SUCCESS;
}

// The domain controller's highestCommittedUSN now (`read` false where it shows none).
int ReadHighestUsn(LdapLease& lease, WaitLimit timeout, uint64_t& usn, bool& read) {
  static const char* const kAttrs[] = {"highestCommittedUSN", nullptr};
  std::vector<std::string> root;
  read = false;
  int rc = ReadOne(lease, "", kAttrs, timeout, root);
  if (rc != LDAP_SUCCESS) return rc;
  if (root[0].empty() || root[0].size() > 19 ||
      root[0].find_first_not_of("0123456789") != std::string::npos) {
    return LDAP_SUCCESS;
  }
  usn = std::stoull(root[0]);
  read = true;
  return LDAP_SUCCESS;
}

// The changes after `was` up to the state `now` read before them. Each entry keeps only its
// last uSNChanged, so the numbers up to `now` find every change only if nothing was committed
// after `now` was read: the highest number is read again after them, and where it moved the
// changes are read from `was` on, the later ones too.
int ReadUsnChanges(LdapLease& lease, const std::string& nc, uint64_t was, uint64_t now,
                   WaitLimit timeout, std::vector<FeedChange>& changes,
                   std::vector<uint64_t>& created, std::string& why) {
  if (now == was) return LDAP_SUCCESS;  // nothing committed since the last count
  if (now - was <= kMaxUsnTerms) {
    int rc = ReadUsnFeed(lease, nc, was + 1, now, timeout, changes, created, why);
    if (rc != LDAP_SUCCESS || !why.empty()) return rc;
    uint64_t after = 0;
    bool read = false;
    rc = ReadHighestUsn(lease, timeout, after, read);
    if (rc != LDAP_SUCCESS || (read && after == now)) return rc;
    changes.clear();
    created.clear();
  }
  return ReadUsnFeed(lease, nc, was + 1, 0, timeout, changes, created, why);
}

DirStatus RecountFromUsn(LdapPool& pool, LdapLease& lease, const LdapNamingContexts& contexts,
                         SubtreeTally& base, const UsnState& was, const std::string& dn,
                         SubtreeTally& out, std::string& why) {
  UsnState now;
  bool kept = false;
  if (DirStatus s = ReadUsnStateOn(lease, pool.Timeout(), now, kept); s != kOk) return s;
  if (!kept) {
    why = "the server keeps no update sequence numbers";
  } else if (FoldCase(now.host) != FoldCase(was.host)) {
    why = "another domain controller answers than at the last count";
  } else if (now.invocation != was.invocation) {
    why = "the domain controller was restored since the last count (its invocationId changed)";
  } else if (now.usn < was.usn) {
    why = "the domain controller is behind the last count";
  }
  if (!why.empty()) return kOk;
  std::string nc = NamingContextOf(contexts, dn);
  if (nc.empty()) {
    why = "the subtree lies in no naming context of the server";
    return kOk;
  }
  std::vector<FeedChange> changes;
  std::vector<uint64_t> created;
  int rc = ReadUsnChanges(lease, nc, was.usn, now.usn, pool.Timeout(), changes, created, why);
  if (rc == LDAP_SUCCESS && why.empty()) {
    rc = ReadArrivals(lease, base, dn, was.usn, pool.Timeout(), changes, created, why);
  }
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  if (rc != LDAP_SUCCESS) {
    why = std::string("the changes could not be read (") + ldap_err2string(rc) + ")";
  }
  if (!why.empty()) return kOk;
  if (!ApplyFeed(base, dn, changes, out, why)) return kOk;
  // The state read before the changes: what changed meanwhile is read again next time.
  out.feedState = UsnFeedState(now);
  out.incremental = true;
  return kOk;
}

// Why a refresh that ended with `rc` and said `feed` cannot serve; empty when it can.
std::string WhyRefreshFails(int rc, const SyncFeed& feed) {
  if (rc == kSyncRefreshRequired) {
    return "the server refused the state kept at the last count and asks for a full read";
  }
  if (rc == LDAP_UNWILLING_TO_PERFORM) {
    // What a server restored from a backup says of a cookie from after its backup.
    return "the server refused the state kept at the last count";
  }
  if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION) {
    return "the server offers no change feed for this subtree";
  }
  if (rc != LDAP_SUCCESS) {
    return std::string("the change feed could not be read (") + ldap_err2string(rc) + ")";
  }
  if (!feed.done) return "the server did not say its change feed was complete";
  if (feed.presentPhase) return "the server's change log does not reach back to the last count";
  return std::string();
}

std::string WhyNotRead(int rc) {
  return std::string("the server's change log could not be read (") + ldap_err2string(rc) + ")";
}

// 389 Directory Server's: the refresh for what changed, its change log for what left (each entry
// a record touched that the refresh did not show in the subtree is looked up there).
DirStatus RecountFromChangelog(LdapLease& lease, WaitLimit timeout, SubtreeTally& base,
                               uint64_t was, const std::string& cookie, const std::string& dn,
                               const std::string& searchDn, SubtreeTally& out, std::string& why) {
  ChangelogState now;
  bool kept = false;
  if (DirStatus s = ReadChangelogStateOn(lease, timeout, now, kept); s != kOk) return s;
  if (!kept) {
    why = "the server keeps no change log now";
  } else if (now.last < was) {
    why = "the server's change log is behind the last count (it was restored or started again)";
  } else if (now.first > was + 1) {
    why = "the server's change log does not reach back to the last count";
  }
  if (!why.empty()) return kOk;
  SyncFeed feed;
  feed.cookie = cookie;
  feed.critical = true;
  std::vector<FeedChange> changes;
  int rc = ReadFeed(lease, searchDn, timeout, feed, changes, why, true);
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  if (why.empty()) why = WhyRefreshFails(rc, feed);
  if (!why.empty()) return kOk;

  const std::string top = NormalDn(dn);
  ChangelogTouched touched;
  rc = ReadChangelogSince(lease, now, was + 1, top, timeout, touched, why);
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  if (rc != LDAP_SUCCESS) why = WhyNotRead(rc);
  if (!why.empty()) return kOk;
  // Looked up: every entry a record touched that the refresh did not show in the subtree, and
  // every one deleted, renamed or moved whatever the refresh showed: where an entry is, or
  // whether it is, the log and the entry itself say, not the refresh.
  std::set<EntryIdentity> shown, asked;
  for (const FeedChange& c : changes) {
    if (DnWithin(NormalDn(c.entry.dn), top)) shown.insert(c.id);
  }
  std::set<EntryIdentity> moved;
  for (const std::string& id : touched.moved) moved.insert(IdentityFrom(id));
  std::vector<std::string> unseen;
  for (const std::string& id : touched.ids) {
    EntryIdentity identity = IdentityFrom(id);
    if (shown.count(identity) == 0 || moved.count(identity) != 0) {
      unseen.push_back(id);
      asked.insert(identity);
    }
  }
  const size_t fromLookUp = changes.size();
  rc = LookUpEntries(lease, searchDn, unseen, timeout, changes, why);
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  if (rc != LDAP_SUCCESS) why = WhyNotRead(rc);
  if (!why.empty()) return kOk;
  // What an entry moved in from elsewhere holds came with it, and no record names it.
  std::set<EntryIdentity> arrived;
  for (const std::string& id : touched.movedIn) arrived.insert(IdentityFrom(id));
  for (size_t i = 0, n = changes.size(); i < n; ++i) {
    if (arrived.count(changes[i].id) == 0 || !DnWithin(NormalDn(changes[i].entry.dn), top)) {
      continue;
    }
    std::string at = changes[i].entry.dn;
    rc = ReadAllBelow(lease, at, timeout, changes, why);
    if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
    if (rc != LDAP_SUCCESS) why = WhyNotRead(rc);
    if (!why.empty()) return kOk;
  }
  std::set<EntryIdentity> found;
  for (size_t i = fromLookUp; i < changes.size(); ++i) {
    if (DnWithin(NormalDn(changes[i].entry.dn), top)) found.insert(changes[i].id);
  }
  // In the subtree now: what the refresh showed there and was not looked up, and what was found.
  std::set<EntryIdentity> present = found;
  for (const EntryIdentity& id : shown) {
    if (asked.count(id) == 0) present.insert(id);
  }
  std::vector<EntryIdentity> gone;
  for (const EntryIdentity& id : asked) {
    if (present.count(id) == 0) gone.push_back(id);
  }
  for (const FeedChange& c : changes) {
    // Moved out, and not back since.
    if (present.count(c.id) == 0) gone.push_back(c.id);
  }
  std::vector<EntryIdentity> stays(present.begin(), present.end());
  std::vector<EntryIdentity> held = HeldByGone(base, gone, stays);
  gone.insert(gone.end(), held.begin(), held.end());
  for (const EntryIdentity& id : gone) {
    FeedChange c;
    c.id = id;
    c.deleted = true;
    changes.push_back(std::move(c));
  }
  if (!ApplyFeed(base, dn, changes, out, why)) return kOk;
  // The number read before the changes: what changed meanwhile is read again next time.
  out.feedState = ChangelogFeedState(now.last, feed.newCookie.empty() ? cookie : feed.newCookie);
  out.incremental = true;
  return kOk;
}
}  // namespace

std::string UsnFeedState(const UsnState& state) {
  return kUsnPrefix + std::to_string(state.usn) + " " + state.invocation + " " + state.host;
}

bool UsnStateOf(const std::string& feedState, UsnState& out) {
  size_t n = std::strlen(kUsnPrefix);
  if (feedState.compare(0, n, kUsnPrefix) != 0) return false;
  size_t a = feedState.find(' ', n);
  if (a == std::string::npos) return false;
  size_t b = feedState.find(' ', a + 1);
  if (b == std::string::npos || b + 1 >= feedState.size()) return false;
  std::string usn = feedState.substr(n, a - n);
  if (usn.empty() || usn.size() > 19 ||
      usn.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  out.usn = std::stoull(usn);
  out.invocation = feedState.substr(a + 1, b - a - 1);
  out.host = feedState.substr(b + 1);
  return !out.invocation.empty();
}

DirStatus ReadUsnState(LdapPool& pool, UsnState& out, bool& kept) {
  kept = false;
  LdapLease lease;
  if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
  return ReadUsnStateOn(lease, pool.Timeout(), out, kept);
}

DirStatus ReadUsnStateOn(LdapLease& lease, WaitLimit timeout, UsnState& out, bool& kept) {
  kept = false;
  static const char* const kRootAttrs[] = {"highestCommittedUSN", "dsServiceName", "dnsHostName",
                                           nullptr};
  std::vector<std::string> root;
  int rc = ReadOne(lease, "", kRootAttrs, timeout, root);
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  if (rc != LDAP_SUCCESS || root[0].empty() || root[1].empty() ||
      root[0].find_first_not_of("0123456789") != std::string::npos || root[0].size() > 19) {
    return kOk;
  }
  static const char* const kServiceAttrs[] = {"invocationId", nullptr};
  std::vector<std::string> service;
  rc = ReadOne(lease, root[1], kServiceAttrs, timeout, service);
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  if (rc != LDAP_SUCCESS || service[0].size() != 16) return kOk;
  out.usn = std::stoull(root[0]);
  out.invocation = HexOf(service[0]);
  out.host = root[2].empty() ? std::string("?") : root[2];
  if (out.host.find(' ') != std::string::npos) return kOk;
  kept = true;
  return kOk;
}

DirStatus ReadFeedOffered(LdapPool& pool, bool& offered) {
  offered = false;
  LdapLease lease;
  if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
  UsnState usn;
  bool kept = false;
  if (DirStatus s = ReadUsnStateOn(lease, pool.Timeout(), usn, kept); s != kOk) return s;
  if (kept) {
    offered = true;
    return kOk;
  }
  static const char* const kRootAttrs[] = {"supportedControl", "vendorName", "lastchangenumber",
                                           nullptr};
  SearchRequest request;
  request.base = "";
  request.scope = LDAP_SCOPE_BASE;
  request.attrs = kRootAttrs;
  SearchStream search(lease.get(), &lease, std::move(request), pool.Timeout());
  LDAPMessage* entry = nullptr;
  bool sync = false, refused = false, changelog = false;
  int rc = search.Next(entry);
  if (rc == LDAP_SUCCESS && entry != nullptr) {
    for (const std::string& oid : Values(lease.get(), entry, "supportedControl")) {
      if (oid == kSyncRequestOid) sync = true;
    }
    for (const std::string& vendor : Values(lease.get(), entry, "vendorName")) {
      if (vendor.rfind("389 Project", 0) == 0) refused = true;
    }
    changelog = !Values(lease.get(), entry, "lastchangenumber").empty();
    while (entry != nullptr && rc == LDAP_SUCCESS) rc = search.Next(entry);
  }
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  // A root entry that cannot be read offers nothing that can be relied on.
  // 389 Directory Server's refresh serves only beside its change log, which proves deletions.
  offered = rc == LDAP_SUCCESS && sync && (!refused || changelog);
  return kOk;
}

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
  SubtreeTally& base = *request.since;
  std::string cookie;
  UsnState usn;
  const bool byUsn = UsnStateOf(base.feedState, usn);
  uint64_t changelogLast = 0;
  const bool byChangelog = !byUsn && ChangelogStateOf(base.feedState, changelogLast, cookie);
  // Until the base is whole only its feed state may be read; what else it must hold is checked
  // once it is (`baseReady`): at once, or while the server prepares its answer.
  bool baseRead = true;
  auto baseReady = [&] {
    if (request.awaitSince && !request.awaitSince()) {
      baseRead = false;
      return false;
    }
    if (why = WhyNoIncrementalBase(base); !why.empty()) return false;
    if (FoldCase(base.nodes[0].name) != FoldCase(JoinDotted(path))) {
      why = "the last count is of another container";
      return false;
    }
    // Those feeds look through all of the base's entries (which came in from elsewhere, what a
    // container that left held), not only those they name.
    if (base.EntriesElsewhere() && (byUsn || byChangelog)) {
      SubtreeTally whole;
      if (!base.readWhole || !base.readWhole(whole)) {
        baseRead = false;
        return false;
      }
      base = std::move(whole);
      if (why = WhyNoIncrementalBase(base); !why.empty()) return false;
    }
    return true;
  };
  if (!request.counts.empty()) {
    why = "named counts are counted in full";
  } else if (why = WhyNoEntriesKept(base); !why.empty()) {
  } else if (!byUsn && !byChangelog && !SyncCookieOf(base.feedState, cookie)) {
    why = "the last count kept no state of the server's change feed";
  } else if (contexts.IsVirtual(path) || !contexts.NestedBelow(path).empty()) {
    why = "the subtree spans more than one naming context";
  }
  if (!why.empty() || (!request.awaitSince && !baseReady())) return kOk;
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
  if (byUsn || byChangelog) {
    if (!baseReady()) return baseRead ? kOk : kErrBadArgument;
    if (byUsn) return RecountFromUsn(pool, lease, contexts, base, usn, dn, out, why);
    return RecountFromChangelog(lease, pool.Timeout(), base, changelogLast, cookie, dn, target.dn,
                                out, why);
  }
  SyncFeed feed;
  feed.cookie = cookie;
  feed.critical = true;  // a server without it must refuse, not answer with everything
  std::vector<FeedChange> changes;
  int rc = ReadFeed(lease, target.dn, pool.Timeout(), feed, changes, why, false, baseReady);
  if (!baseRead) return kErrBadArgument;
  if (!why.empty()) return kOk;
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  why = WhyRefreshFails(rc, feed);
  if (why.empty() && feed.noDeletes) {
    // 389 Directory Server sends its changes so, deletes among them, and names no entry
    // present: read as the protocol says, everything else would be gone.
    why = "the server did not say that it sent every deletion (no refreshDeletes, no entries "
          "named present)";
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
