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
#include "LdapWait.h"
#include "TreeBackend.h"

namespace qm {

// What one walk has learnt: the snapshot of its subtree (none when a server limit refused the
// search, then it lists container by container, reading ahead), and the counts and containers its
// listings saw.
struct WalkScope {
  // The walk is one operation: a server silent once is not waited for again until it ends.
  ServerSilence::Operation operation;
  std::optional<Snapshot> snapshot;
  std::unique_ptr<ReadAhead> ahead;                    // without a snapshot
  // Without one: the parts on other servers, each read with one search of its own when the walk
  // comes to it, and those tried (by normal DN of their tops).
  std::vector<Snapshot> parts;
  std::set<std::string> partsTried;
  std::unordered_map<std::string, uint32_t> counts;    // by normal DN
  std::unordered_map<std::string, EntryRecord> known;  // containers listed, by normal DN
};
using ScopeRef = std::shared_ptr<WalkScope>;

// The snapshot of the walk that holds the entry of normal DN `key`, if one does.
const Snapshot* SnapshotFor(const WalkScope& scope, const std::string& key);
// What the walk learnt of the entry `key`, and of the entries directly below it; nothing when it
// did not.
const EntryRecord* Learnt(const WalkScope& scope, const std::string& key);
std::optional<uint32_t> LearntCount(const WalkScope& scope, const std::string& key);

// The naming contexts directly below a listed entry, and which of them the listing returned as
// entries; the others are added to its listing and its count, as far as the server shows them.
class NestedContexts {
 public:
  explicit NestedContexts(const std::vector<RdnPath>& paths);
  bool Empty() const { return items_.empty(); }
  void See(LDAP* ld, LDAPMessage* entry);
  // The ones not returned, read one by one. Those the server says do not exist or will not show
  // are left out, as the listing of any entry leaves them out; any other failure to read one is
  // returned (the listing is then incomplete), after the ones that could be read.
  DirStatus ReadUnseen(LDAP* ld, LdapLease* lease, WaitLimit timeout,
                       std::vector<EntryRecord>& out) const;

 private:
  struct Item {
    std::string normal;
    std::string dn;
    std::string rdn;  // dotted escaping
    bool seen;
  };
  std::vector<Item> items_;
};

// The paged one-level search a listing of `dn` makes.
SearchRequest ListingRequest(const std::string& dn, bool identities = false);

// One page after another of a one-level search on a connection of its own, or a listing that a
// walk's read-ahead brought whole.
class LdapCursor : public ListCursor {
 public:
  // Finds, among the entries below the listed one, those of the given classes that hold entries.
  using HolderFinder =
      std::function<DirStatus(const std::set<std::string>&, std::unordered_set<std::string>&)>;
  // The containers that stand for the references a listing met (parts of the tree on other
  // servers); a failure makes the listing incomplete.
  using ReferenceJudge =
      std::function<DirStatus(const std::vector<std::string>&, std::vector<EntryRecord>&)>;

  struct Source {
    LdapLease lease;  // for a paged search (`sent` when it is on its way); or
    int sent = -1;
    std::shared_ptr<LdapLease> ahead;  // the connection that read `whole`
    MessageOwner whole;
    std::string base;  // the DN searched on the server, when it names the entry otherwise
    bool home = true;  // on the tree's own server, which the walk's read-ahead reads from
    bool identities = false;  // ask for the entries' identities (a tally that keeps entries)
  };

  LdapCursor(ScopeRef scope, Source source, const std::string& dn, bool containersOnly,
             WaitLimit timeout, NestedContexts nested, HolderFinder findHolders,
             bool finderLooksAtAll, ReferenceJudge judge);
  ~LdapCursor() override;
  DirStatus Next(EntryRecord& entry, bool& end) override;

 private:
  DirStatus Extra(EntryRecord& entry, bool& end);

  ScopeRef scope_;   // the walk it serves, which learns from it; none outside a walk
  LdapLease lease_;  // before search_: the search ends on the connection before it goes back
  std::shared_ptr<LdapLease> ahead_;
  LDAP* ld_;
  std::optional<SearchStream> search_;
  std::string dn_;  // normal
  std::string dnRaw_;
  bool containersOnly_;
  bool home_;
  bool baseChecked_ = false;
  WaitLimit timeout_;
  NestedContexts nested_;
  HolderFinder findHolders_;
  bool finderLooksAtAll_;               // without the schema: one search covers every class
  ReferenceJudge judge_;
  std::set<std::string> askedClasses_;  // classes whose holders are known
  std::unordered_set<std::string> holders_;
  std::vector<EntryRecord> extra_;  // nested naming contexts, handed out after the search
  bool extraRead_ = false;
  bool referencesRead_ = false;
  DirStatus extraStatus_ = kOk;  // a nested naming context that could not be read
  uint32_t seen_ = 0;
};

// Entries listed from memory: the root and the ancestors of the naming contexts, which the
// server holds no entries for.
// `status`, when not kOk, ends the listing after its entries: what could not be read.
class VectorCursor : public ListCursor {
 public:
  explicit VectorCursor(std::vector<EntryRecord> entries, ScopeRef scope = nullptr,
                        DirStatus status = kOk)
      : entries_(std::move(entries)), scope_(std::move(scope)), status_(status) {}
  DirStatus Next(EntryRecord& entry, bool& end) override {
    end = index_ >= entries_.size();
    if (!end) {
      entry = entries_[index_++];
      return kOk;
    }
    return status_;
  }

 private:
  std::vector<EntryRecord> entries_;
  size_t index_ = 0;
  ScopeRef scope_;  // a walk's snapshot lives while a listing from it does
  DirStatus status_;
};

}  // namespace qm
