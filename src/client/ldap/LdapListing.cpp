// Reading a listing's entries: containers told apart, nested naming contexts added, what the walk
// learns recorded.
#include "LdapListing.h"

#include <algorithm>

#include "LdapEntries.h"

namespace qm {

// Looks in the subtree snapshot first, then in the parts read from other servers, in the order
// they were added. The pointer refers into `scope`, so it must not be kept across a change to
// `scope.parts`: a vector that grows moves its elements.
const Snapshot* SnapshotFor(const WalkScope& scope, const std::string& key) {
  if (scope.snapshot && scope.snapshot->Covers(key)) return &*scope.snapshot;
  for (const Snapshot& part : scope.parts) {
    if (part.Covers(key)) return &part;
  }
  return nullptr;
}

// A snapshot that covers the key but has no record of it decides nothing: the lookup falls through
// to the containers recorded by LdapCursor::Next. Null therefore means not learnt, not that the
// entry does not exist.
const EntryRecord* Learnt(const WalkScope& scope, const std::string& key) {
  if (const Snapshot* snap = SnapshotFor(scope, key)) {
    auto record = snap->records.find(key);
    if (record != snap->records.end()) return &record->second;
  }
  auto it = scope.known.find(key);
  return it == scope.known.end() ? nullptr : &it->second;
}

// Zero and nothing differ here: an entry the snapshot recorded without a node has no children and
// gives 0, while an entry neither the snapshot nor a finished listing knows gives nullopt.
std::optional<uint32_t> LearntCount(const WalkScope& scope, const std::string& key) {
  if (const Snapshot* snap = SnapshotFor(scope, key); snap && snap->records.count(key)) {
    auto node = snap->nodes.find(key);
    return node == snap->nodes.end() ? 0 : node->second.count;
  }
  auto it = scope.counts.find(key);
  if (it == scope.counts.end()) return std::nullopt;
  return it->second;
}

NestedContexts::NestedContexts(const std::vector<RdnPath>& paths) {
  for (const RdnPath& path : paths) {
    std::string dn;
    // A path that cannot be written as an LDAP DN is left out, so it is neither looked for nor
    // added later.
    if (PathToLdapDn(path, dn) == kOk) items_.push_back({NormalDn(dn), dn, path.front(), false});
  }
}

void NestedContexts::See(LDAP* ld, LDAPMessage* entry) {
  if (items_.empty()) return;
  LdapStringOwner dn(ldap_get_dn(ld, entry));
  if (!dn) return;
  std::string normal = NormalDn(dn.get());
  // Compared in normal form, since the server may spell the DN otherwise than the configured path
  // does. A context once seen stays seen.
  for (Item& item : items_) item.seen = item.seen || item.normal == normal;
}

DirStatus NestedContexts::ReadUnseen(LDAP* ld, LdapLease* lease, WaitLimit timeout,
                                     std::vector<EntryRecord>& out) const {
  DirStatus failure = kOk;
  for (const Item& item : items_) {
    if (item.seen) continue;
    EntryRecord record;
    int rc = LDAP_SUCCESS;
    DirStatus s = ReadEntryOn(ld, lease, item.dn, timeout, record, rc);
    if (s == kErrNoSuchEntry || s == kErrAccessDenied) continue;
    if (s != kOk) {
      // The first failure is the one reported, but the remaining contexts are still read so that
      // the caller gets as many as possible. Only a cancellation ends the loop early.
      if (failure == kOk) failure = s;
      if (s == kErrCancelled) break;
      continue;
    }
    // The name comes from the context's path, not from the read, and the container flag is set
    // whatever the server said of it.
    record.name = item.rdn;
    record.flags |= kEntryFlagContainer;
    out.push_back(std::move(record));
  }
  return failure;
}

SearchRequest ListingRequest(const std::string& dn, bool identities) {
  SearchRequest request;
  request.base = dn;
  request.scope = LDAP_SCOPE_ONELEVEL;
  request.attrs = identities ? kEntryIdentityAttrs : kEntryAttrs;
  request.paged = true;
  return request;
}

// Needs either a lease or, without one, a `source.ahead` that is not null, as `ld_` is taken from
// it. `ld_` reads the members, not `source`, whose lease has been moved from by then.
LdapCursor::LdapCursor(ScopeRef scope, Source source, const std::string& dn, bool containersOnly,
                       WaitLimit timeout, NestedContexts nested, HolderFinder findHolders,
                       bool finderLooksAtAll, ReferenceJudge judge)
    : scope_(std::move(scope)),
      lease_(std::move(source.lease)),
      ahead_(std::move(source.ahead)),
      ld_(lease_.get() != nullptr ? lease_.get() : ahead_->get()),
      dn_(NormalDn(dn)),
      dnRaw_(source.base.empty() ? dn : source.base),
      containersOnly_(containersOnly),
      home_(source.home),
      timeout_(timeout),
      nested_(std::move(nested)),
      findHolders_(std::move(findHolders)),
      finderLooksAtAll_(finderLooksAtAll),
      judge_(std::move(judge)) {
  // A search already on its way is taken over by its message id, and must have been sent with the
  // same request as the one built here.
  if (lease_.get() != nullptr && source.sent >= 0) {
    search_.emplace(ld_, &lease_, ListingRequest(dnRaw_, source.identities), timeout,
                    source.sent);
  } else if (lease_.get() != nullptr) {
    search_.emplace(ld_, &lease_, ListingRequest(dnRaw_, source.identities), timeout);
  } else {
    search_.emplace(ld_, ahead_.get(), std::move(source.whole), timeout);
  }
}

// The search goes first, so that it ends (and decides on the connection) before the lease does.
LdapCursor::~LdapCursor() {
  search_.reset();
}

// After the search: the nested naming contexts it did not return, and the check of an empty one.
DirStatus LdapCursor::Extra(EntryRecord& entry, bool& end) {
  LdapLease* lease = lease_.get() != nullptr ? &lease_ : ahead_.get();
  if (!extraRead_) {
    extraRead_ = true;
    extraStatus_ = nested_.ReadUnseen(ld_, lease, timeout_, extra_);
    // Entries are handed out from the back, so reversing keeps their order.
    std::reverse(extra_.begin(), extra_.end());
  }
  if (!extra_.empty()) {
    entry = std::move(extra_.back());
    extra_.pop_back();
    ++seen_;
    end = false;
    return kOk;
  }
  // Reported only once the readable contexts are out. No count is recorded then, so an incomplete
  // listing never passes for a full one.
  if (extraStatus_ != kOk) return extraStatus_;
  // Parts of it held on other servers: a container each.
  if (!referencesRead_) {
    referencesRead_ = true;
    if (DirStatus s = judge_(search_->References(), extra_); s != kOk) return s;
    if (!extra_.empty()) {
      std::reverse(extra_.begin(), extra_.end());
      // Goes one level deep only: both flags are set and `extra_` is not empty, so the call
      // returns its first entry.
      return Extra(entry, end);
    }
  }
  // Some servers (389 Directory Server) answer a paged search below an entry that does not exist
  // with no entries rather than an error: an empty listing checks its entry.
  if (seen_ == 0 && !baseChecked_) {
    baseChecked_ = true;
    EntryRecord base;
    int rc = LDAP_SUCCESS;
    if (DirStatus s = ReadEntryOn(ld_, lease, dnRaw_, timeout_, base, rc); s != kOk) return s;
  }
  // Reached only when everything was read. Three entries found, one unseen context and two
  // references make 6.
  if (scope_) scope_->counts[dn_] = seen_;
  end = true;
  return kOk;
}

DirStatus LdapCursor::Next(EntryRecord& entry, bool& end) {
  LDAP* ld = ld_;
  while (true) {
    LDAPMessage* current = nullptr;
    if (int rc = search_->Next(current); rc != LDAP_SUCCESS) return MapLdapError(rc);
    if (current == nullptr) return Extra(entry, end);
    // Counted before the container filter, so the recorded count covers all entries even when only
    // containers are handed out.
    ++seen_;
    nested_.See(ld, current);
    bool told = true;
    if (DirStatus s = EntryFrom(ld, current, entry, &told); s != kOk) return s;
    if (!told && !(entry.flags & kEntryFlagContainer)) {
      // The server does not say whether the entry holds entries: ask once per class.
      std::string objectClass = FoldCase(entry.objectClass);
      bool known =
          askedClasses_.count(objectClass) != 0 || (finderLooksAtAll_ && !askedClasses_.empty());
      if (!known) {
        if (DirStatus s = findHolders_({objectClass}, holders_); s != kOk) return s;
        // Marked only after the search succeeded, so a failed one is not taken for an answer.
        askedClasses_.insert(objectClass);
      }
      std::string rdn;
      if (!holders_.empty() && PathToLdapDn({entry.name}, rdn) == kOk &&
          holders_.count(NormalDn(rdn) + "," + dn_) != 0) {
        entry.flags |= kEntryFlagContainer;
      }
    }
    if (scope_ && (entry.flags & kEntryFlagContainer)) {
      RdnPath child{entry.name};
      std::string rdn;
      if (PathToLdapDn(child, rdn) == kOk) {
        std::string normal = NormalDn(rdn) + "," + dn_;
        scope_->known[normal] = entry;
        if (scope_->ahead && home_) {
          // `seen_` already includes this entry, so its position counts from zero: the first entry
          // is passed as 0.
          scope_->ahead->Predict(dn_, seen_ - 1, normal, rdn + "," + dnRaw_);
        }
      }
    }
    if (containersOnly_ && !(entry.flags & kEntryFlagContainer)) continue;
    end = false;
    return kOk;
  }
}

}  // namespace qm
