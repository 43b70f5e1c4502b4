// The LDAP backend behind TreeBackend: it composes the connection pool, the naming contexts, the
// paged searches and the subtree snapshot. A walk of a subtree (a containers-only listing, then
// one for each container below it and a count of each) is answered from one subtree search, or
// from what its own listings saw; that knowledge lives exactly as long as the walk's first
// listing, so the next command asks the server again.
#include "LdapBackend.h"

#include <lber.h>
#include <ldap.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DirClient.h"
#include "LdapDn.h"
#include "LdapHolders.h"
#include "LdapNamingContexts.h"
#include "LdapSearch.h"
#include "LdapSession.h"
#include "LdapSnapshot.h"

namespace qm {

namespace {

std::string NormalKey(const RdnPath& path) {
  std::string dn;
  PathToLdapDn(path, dn);
  return NormalDn(dn);
}

// What one walk has learnt: the snapshot of its subtree (none when a server limit refused the
// search, then it lists container by container), and the counts and containers its listings saw.
struct WalkScope {
  std::optional<Snapshot> snapshot;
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

// One page after another of a one-level search on a connection of its own.
class LdapCursor : public ListCursor {
 public:
  // Finds, among the entries below the listed one, those of the given classes that hold entries.
  using HolderFinder =
      std::function<DirStatus(const std::set<std::string>&, std::unordered_set<std::string>&)>;

  LdapCursor(ScopeRef scope, LdapLease lease, const std::string& dn, bool containersOnly,
             struct timeval timeout, NestedContexts nested, HolderFinder findHolders,
             bool finderLooksAtAll)
      : scope_(std::move(scope)),
        lease_(std::move(lease)),
        search_(lease_.get(), dn, LDAP_SCOPE_ONELEVEL, kEntryAttrs, false, timeout),
        dn_(NormalDn(dn)),
        dnRaw_(dn),
        containersOnly_(containersOnly),
        timeout_(timeout),
        nested_(std::move(nested)),
        findHolders_(std::move(findHolders)),
        finderLooksAtAll_(finderLooksAtAll) {}
  // Stopped early with a page on its way, or failed: the connection is closed, so that no
  // paged-search state is left on the server for the next user of it.
  ~LdapCursor() override {
    if (!search_.Clean()) lease_.Drop();
  }
  DirStatus Next(EntryRecord& entry, bool& end) override;

 private:
  ScopeRef scope_;   // the walk it serves, which learns from it; none outside a walk
  LdapLease lease_;  // before search_: the search ends on the connection before it goes back
  PagedSearch search_;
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

class LdapBackendImpl : public TreeBackend {
 public:
  explicit LdapBackendImpl(TreeConfig config) : config_(config), pool_(std::move(config)) {}

  DirStatus Connect(std::string& detail) override {
    if (pool_.Connected()) return kOk;
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) {
      detail = pool_.LastError();
      return s;
    }
    DirStatus s = contexts_.Read(lease.get(), config_.base, pool_.Timeout());
    if (s != kOk) {
      lease.Drop();
      return s;
    }
    if (!contexts_.SchemaDn().empty()) {
      holders_.LoadSchema(lease.get(), contexts_.SchemaDn(), pool_.Timeout());
      holdersFromSchema_ = holders_.HasSchema();
    }
    return kOk;
  }

  DirStatus Exists(const RdnPath& path) override {
    if (contexts_.IsVirtual(path)) return kOk;
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    if (ScopeRef scope = scope_.lock(); scope && Learnt(*scope, NormalKey(path)) != nullptr) {
      return kOk;
    }
    EntryRecord entry;
    return ReadEntry(path, entry);
  }

  // The child count is what a listing of the entry shows: counted with a search (or taken from
  // what the running walk saw), never from a count attribute, which some servers make count
  // entries that no search returns (389 Directory Server's subentries).
  DirStatus ReadInfo(const RdnPath& path, EntryRecord& entry) override {
    if (contexts_.IsVirtual(path)) {
      entry = contexts_.VirtualRecord(path);
      entry.name = JoinDotted(path);
      return kOk;
    }
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    std::string key = NormalKey(path);
    ScopeRef scope = scope_.lock();
    const EntryRecord* learnt = scope ? Learnt(*scope, key) : nullptr;
    if (learnt != nullptr) {
      entry = *learnt;
    } else if (DirStatus s = ReadEntry(path, entry); s != kOk) {
      return s;
    }
    entry.name = JoinDotted(path);
    std::optional<uint32_t> count = scope ? LearntCount(*scope, key) : std::nullopt;
    if (count) {
      entry.childCount = *count;
    } else if (DirStatus s = CountChildren(path, entry.childCount); s != kOk) {
      return s;
    }
    if (entry.childCount > 0) entry.flags |= kEntryFlagContainer;
    return kOk;
  }

  DirStatus OpenList(const RdnPath& path, bool containersOnly,
                     std::unique_ptr<ListCursor>& cursor) override {
    if (contexts_.IsVirtual(path)) {
      std::vector<EntryRecord> entries;
      for (const RdnPath& child : contexts_.VirtualChildren(path)) {
        EntryRecord e;
        if (contexts_.IsVirtual(child)) {
          e = contexts_.VirtualRecord(child);
        } else if (DirStatus s = ReadEntry(child, e); s != kOk) {
          continue;  // a naming context the server will not show us
        }
        e.name = child.front();
        if (!containersOnly || (e.flags & kEntryFlagContainer)) entries.push_back(std::move(e));
      }
      cursor = std::make_unique<VectorCursor>(std::move(entries));
      return kOk;
    }
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    ScopeRef scope;
    if (containersOnly) {
      if (DirStatus s = WalkScopeFor(path, dn, scope); s != kOk) return s;
      if (scope->snapshot && scope->snapshot->Covers(NormalDn(dn))) {
        const Snapshot& snap = *scope->snapshot;
        std::string key = NormalDn(dn);
        if (snap.records.count(key) == 0) return kErrNoSuchEntry;
        auto node = snap.nodes.find(key);
        cursor = std::make_unique<VectorCursor>(
            node == snap.nodes.end() ? std::vector<EntryRecord>() : node->second.containers, scope);
        return kOk;
      }
    }
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    cursor = std::make_unique<LdapCursor>(
        std::move(scope), std::move(lease), dn, containersOnly, pool_.Timeout(),
        NestedContexts(contexts_.NestedChildren(path)), HolderFinderFor(dn), !holdersFromSchema_);
    return kOk;
  }

  // As the user would read it: a "dn:" identity dotted, a "u:" one (Active Directory's
  // DOMAIN\user) as it stands. A server that does not answer the operation (Samba) is taken at
  // its word that the login succeeded: the bound identity is shown.
  DirStatus WhoAmI(std::string& user) override {
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    struct berval* authzid = nullptr;
    int rc = ldap_whoami_s(lease.get(), &authzid, nullptr, nullptr);
    lease.DropIf(rc);
    std::string id = authzid != nullptr ? std::string(authzid->bv_val, authzid->bv_len) : "";
    ber_bvfree(authzid);
    if (rc != LDAP_SUCCESS) {
      if (Broken(rc) || config_.bindDn.empty()) return MapLdapError(rc);
      id = "dn:" + config_.bindDn;
      RdnPath path;
      if (LdapDnToPath(config_.bindDn, path) != kOk || path.empty()) id = "u:" + config_.bindDn;
    }
    if (id.empty()) return kErrNotAuthenticated;  // an anonymous session
    user = IdentityAsShown(id);
    return kOk;
  }

  DirStatus DefaultNameContext(std::string& name) override {
    if (!config_.defaultContext.empty()) {
      name = config_.defaultContext;
      return kOk;
    }
    const RdnPath* first = contexts_.First();
    name = first == nullptr ? std::string(kRootName) : JoinDotted(*first);
    return kOk;
  }

 private:
  static const EntryRecord* Learnt(const WalkScope& scope, const std::string& key) {
    if (scope.snapshot && scope.snapshot->Covers(key)) {
      auto record = scope.snapshot->records.find(key);
      if (record != scope.snapshot->records.end()) return &record->second;
    }
    auto it = scope.known.find(key);
    return it == scope.known.end() ? nullptr : &it->second;
  }
  static std::optional<uint32_t> LearntCount(const WalkScope& scope, const std::string& key) {
    if (scope.snapshot && scope.snapshot->Covers(key) && scope.snapshot->records.count(key)) {
      auto node = scope.snapshot->nodes.find(key);
      return node == scope.snapshot->nodes.end() ? 0 : node->second.count;
    }
    auto it = scope.counts.find(key);
    if (it == scope.counts.end()) return std::nullopt;
    return it->second;
  }

  // The running walk's scope, or a new one for a walk that starts at `dn`, with its snapshot.
  DirStatus WalkScopeFor(const RdnPath& path, const std::string& dn, ScopeRef& scope) {
    scope = scope_.lock();
    if (scope) return kOk;
    scope = std::make_shared<WalkScope>();
    DirStatus s = Snap(path, dn, *scope);
    // A server limit on one large search is no reason to fail: list container by container.
    if (s != kOk && s != kErrSizeLimit && s != kErrAdminLimit) return s;
    scope_ = scope;
    return kOk;
  }

  DirStatus ReadEntry(const RdnPath& path, EntryRecord& entry) {
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    int rc = LDAP_SUCCESS;
    DirStatus status = ReadEntryOn(lease.get(), dn, pool_.Timeout(), entry, rc);
    lease.DropIf(rc);
    return status;
  }

  // Entries directly below, counted with a paged one-level search that returns no attributes,
  // and the naming contexts below that the search answers with references. The entry itself is
  // known to exist (some servers answer a search below a missing entry with no entries).
  DirStatus CountChildren(const RdnPath& path, uint32_t& count) {
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    NestedContexts nested(contexts_.NestedChildren(path));
    LDAP* ld = lease.get();
    count = 0;
    int rc = LDAP_SUCCESS;
    {
      PagedSearch search(ld, dn, LDAP_SCOPE_ONELEVEL, kNoAttrs, true, pool_.Timeout());
      while (rc == LDAP_SUCCESS && !search.Done()) {
        LDAPMessage* page = nullptr;
        rc = search.Next(page);
        if (rc != LDAP_SUCCESS) break;
        count += static_cast<uint32_t>(ldap_count_entries(ld, page));
        if (nested.Empty()) continue;
        for (LDAPMessage* e = ldap_first_entry(ld, page); e != nullptr;
             e = ldap_next_entry(ld, e)) {
          nested.See(ld, e);
        }
      }
      if (!search.Clean()) lease.Drop();
    }
    if (rc != LDAP_SUCCESS) return MapLdapError(rc);
    count += static_cast<uint32_t>(nested.ReadUnseen(ld, pool_.Timeout()).size());
    return kOk;
  }

  // The subtree under `path` from one search, and one more for each naming context inside it
  // that the server answers with a reference.
  DirStatus Snap(const RdnPath& path, const std::string& dn, WalkScope& scope) {
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    SnapshotBuilder builder(dn);
    std::vector<std::string> nested;
    for (const RdnPath& nc : contexts_.NestedBelow(path)) {
      std::string ncDn;
      if (PathToLdapDn(nc, ncDn) != kOk) continue;
      builder.Watch(ncDn);
      nested.push_back(ncDn);
    }
    int rc = SearchSubtree(lease.get(), dn, pool_.Timeout(), builder);
    // Shallow ones first: a partition found inside another one's search is not searched again.
    for (size_t i = 0; rc == LDAP_SUCCESS && i < nested.size(); ++i) {
      if (builder.Saw(nested[i])) continue;
      rc = SearchSubtree(lease.get(), nested[i], pool_.Timeout(), builder);
      // A partition the server will not show is not listed either.
      if (rc == LDAP_NO_SUCH_OBJECT || rc == LDAP_INSUFFICIENT_ACCESS) rc = LDAP_SUCCESS;
    }
    if (rc != LDAP_SUCCESS) {
      lease.Drop();
      return MapLdapError(rc);
    }
    if (!builder.SawTop()) return kErrNoSuchEntry;
    scope.snapshot = builder.Finish();
    return kOk;
  }

  LdapCursor::HolderFinder HolderFinderFor(const std::string& dn) {
    return [this, dn](const std::set<std::string>& classes, std::unordered_set<std::string>& out) {
      LdapLease lease;
      if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
      int rc = holders_.Find(lease.get(), dn, pool_.Timeout(), classes, out);
      if (rc != LDAP_SUCCESS) lease.Drop();
      return MapLdapError(rc);
    };
  }

  TreeConfig config_;
  LdapPool pool_;
  LdapNamingContexts contexts_;
  LdapHolders holders_;
  bool holdersFromSchema_ = false;
  std::weak_ptr<WalkScope> scope_;  // the running walk's, held by its listings
};

DirStatus LdapCursor::Next(EntryRecord& entry, bool& end) {
  LDAP* ld = lease_.get();
  while (true) {
    if (next_ == nullptr) {
      if (search_.Done()) {
        if (!extraRead_) {
          extraRead_ = true;
          extra_ = nested_.ReadUnseen(ld, timeout_);
          std::reverse(extra_.begin(), extra_.end());
        }
        if (!extra_.empty()) {
          entry = std::move(extra_.back());
          extra_.pop_back();
          ++seen_;
          end = false;
          return kOk;
        }
        // Some servers (389 Directory Server) answer a paged search below an entry that does
        // not exist with no entries rather than an error: an empty listing checks its entry.
        if (seen_ == 0 && !baseChecked_) {
          baseChecked_ = true;
          EntryRecord base;
          int rc = LDAP_SUCCESS;
          if (DirStatus s = ReadEntryOn(ld, dnRaw_, timeout_, base, rc); s != kOk) return s;
        }
        if (scope_) scope_->counts[dn_] = seen_;
        end = true;
        return kOk;
      }
      LDAPMessage* page = nullptr;
      if (int rc = search_.Next(page); rc != LDAP_SUCCESS) return MapLdapError(rc);
      next_ = ldap_first_entry(ld, page);
      continue;
    }
    LDAPMessage* current = next_;
    next_ = ldap_next_entry(ld, current);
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
      std::string dn;
      if (PathToLdapDn(child, dn) == kOk) scope_->known[NormalDn(dn) + "," + dn_] = entry;
    }
    if (containersOnly_ && !(entry.flags & kEntryFlagContainer)) continue;
    end = false;
    return kOk;
  }
}

}  // namespace

DirStatus MakeLdapBackend(const TreeConfig& tree, std::unique_ptr<TreeBackend>& out,
                          std::string& error) {
  if (!tree.sasl.empty() && !tree.bindDn.empty()) {
    error = tree.file + ":" + std::to_string(tree.line) + ": sasl and bind_dn exclude each other";
    return kErrBadConfig;
  }
  out = std::make_unique<LdapBackendImpl>(tree);
  return kOk;
}

}  // namespace qm
