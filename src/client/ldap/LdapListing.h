// Listings as the LDAP backend hands them out: what a walk learns from its listings (the
// subtree snapshot or the read-ahead, the counts and containers seen), a listing read page by page
// or brought whole by the read-ahead, and listings made from memory.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DirClient.h"
#include "DirNames.h"
#include "LdapDn.h"
#include "LdapReadAhead.h"
#include "LdapSearch.h"
#include "LdapSession.h"
#include "LdapSnapshot.h"
#include "TreeBackend.h"

namespace qm {

// What one walk has learnt: the snapshot of its subtree (none when a server limit refused the
// search, then it lists container by container, reading ahead), and the counts and containers its
// listings saw.
struct WalkScope {
  std::optional<Snapshot> snapshot;
  std::unique_ptr<ReadAhead> ahead;                    // without a snapshot
  std::unordered_map<std::string, uint32_t> counts;    // by normal DN
  std::unordered_map<std::string, EntryRecord> known;  // containers listed, by normal DN
};
using ScopeRef = std::shared_ptr<WalkScope>;

// The naming contexts directly below a listed entry, and which of them the listing returned as
// entries; the others are added to its listing and its count, as far as the server shows them.
class NestedContexts {
 public:
  explicit NestedContexts(const std::vector<RdnPath>& paths) {
    for (const RdnPath& path : paths) {
      std::string dn;
      if (PathToLdapDn(path, dn) == kOk) items_.push_back({NormalDn(dn), dn, path.front(), false});
    }
  }
  bool Empty() const { return items_.empty(); }
  void See(LDAP* ld, LDAPMessage* entry) {
    if (items_.empty()) return;
    char* dn = ldap_get_dn(ld, entry);
    if (dn == nullptr) return;
    std::string normal = NormalDn(dn);
    ldap_memfree(dn);
    for (Item& item : items_) item.seen = item.seen || item.normal == normal;
  }
  // The ones not returned, read one by one; those the server will not show are left out.
  std::vector<EntryRecord> ReadUnseen(LDAP* ld, struct timeval timeout) const {
    std::vector<EntryRecord> out;
    for (const Item& item : items_) {
      EntryRecord record;
      int rc = LDAP_SUCCESS;
      if (item.seen || ReadEntryOn(ld, item.dn, timeout, record, rc) != kOk) continue;
      record.name = item.rdn;
      record.flags |= kEntryFlagContainer;
      out.push_back(std::move(record));
    }
    return out;
  }

 private:
  struct Item {
    std::string normal;
    std::string dn;
    std::string rdn;  // dotted escaping
    bool seen;
  };
  std::vector<Item> items_;
};

// One page after another of a one-level search on a connection of its own, or a listing that a
// walk's read-ahead brought whole.
class LdapCursor : public ListCursor {
 public:
  // Finds, among the entries below the listed one, those of the given classes that hold entries.
  using HolderFinder =
      std::function<DirStatus(const std::set<std::string>&, std::unordered_set<std::string>&)>;

  struct Source {
    LdapLease lease;                   // for a paged search; or
    std::shared_ptr<LdapLease> ahead;  // the connection that read `whole`
    MessageOwner whole;
  };
  LdapCursor(ScopeRef scope, Source source, const std::string& dn, bool containersOnly,
             struct timeval timeout, NestedContexts nested, HolderFinder findHolders,
             bool finderLooksAtAll)
      : scope_(std::move(scope)),
        lease_(std::move(source.lease)),
        ahead_(std::move(source.ahead)),
        ld_(lease_.get() != nullptr ? lease_.get() : ahead_->get()),
        whole_(std::move(source.whole)),
        dn_(NormalDn(dn)),
        dnRaw_(dn),
        containersOnly_(containersOnly),
        timeout_(timeout),
        nested_(std::move(nested)),
        findHolders_(std::move(findHolders)),
        finderLooksAtAll_(finderLooksAtAll) {
    if (lease_.get() != nullptr) {
      search_.emplace(ld_, dn, LDAP_SCOPE_ONELEVEL, kEntryAttrs, false, timeout);
    }
  }
  // Stopped early with a page on its way, or failed: the connection is closed, so that no
  // paged-search state is left on the server for the next user of it.
  ~LdapCursor() override {
    if (search_ && !search_->Clean()) lease_.Drop();
  }
  DirStatus Next(EntryRecord& entry, bool& end) override;

 private:
  bool SourceDone() const { return search_ ? search_->Done() : wholeTaken_; }

  ScopeRef scope_;   // the walk it serves, which learns from it; none outside a walk
  LdapLease lease_;  // before search_: the search ends on the connection before it goes back
  std::shared_ptr<LdapLease> ahead_;
  LDAP* ld_;
  std::optional<PagedSearch> search_;
  MessageOwner whole_;
  bool wholeTaken_ = false;
  std::string dn_;  // normal
  std::string dnRaw_;
  bool containersOnly_;
  bool baseChecked_ = false;
  struct timeval timeout_;
  NestedContexts nested_;
  HolderFinder findHolders_;
  bool finderLooksAtAll_;               // without the schema: one search covers every class
  std::set<std::string> askedClasses_;  // classes whose holders are known
  std::unordered_set<std::string> holders_;
  std::vector<EntryRecord> extra_;  // nested naming contexts, handed out after the search
  bool extraRead_ = false;
  LDAPMessage* next_ = nullptr;
  uint32_t seen_ = 0;
};

// Entries listed from memory: the root and the ancestors of the naming contexts, which the
// server holds no entries for.
class VectorCursor : public ListCursor {
 public:
  explicit VectorCursor(std::vector<EntryRecord> entries, ScopeRef scope = nullptr)
      : entries_(std::move(entries)), scope_(std::move(scope)) {}
  DirStatus Next(EntryRecord& entry, bool& end) override {
    end = index_ >= entries_.size();
    if (!end) entry = entries_[index_++];
    return kOk;
  }

 private:
  std::vector<EntryRecord> entries_;
  size_t index_ = 0;
  ScopeRef scope_;  // a walk's snapshot lives while a listing from it does
};

}  // namespace qm
