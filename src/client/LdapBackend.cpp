// The LDAP backend behind TreeBackend: it composes the connection pool, the naming contexts, the
// paged searches and the subtree snapshot, and keeps what listings have taught it for a short
// while so the directory unit's usual sequence (list, then ask each container's count) costs no
// second trip to the server.
#include "LdapBackend.h"

#include <lber.h>
#include <ldap.h>

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "DirClient.h"
#include "LdapNamingContexts.h"
#include "LdapSearch.h"
#include "LdapSession.h"
#include "LdapSnapshot.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// Counts and existence learnt from a listing answer later questions for this long: a subtree count
// lists every container once and then asks for the count of each, which the listing already saw.
constexpr auto kLearntFor = std::chrono::seconds(5);
// What a subtree search learns serves containers-only listings and counts for this long.
constexpr auto kSnapshotFor = std::chrono::seconds(30);

std::string FoldedDn(const RdnPath& path) {
  return FoldCase(JoinDotted(path));
}

class LdapBackendImpl;

// One page after another of a one-level search on a connection of its own.
class LdapCursor : public ListCursor {
 public:
  LdapCursor(LdapBackendImpl& owner, LdapLease lease, const std::string& dn, RdnPath path,
             bool containersOnly, struct timeval timeout)
      : owner_(owner),
        lease_(std::move(lease)),
        search_(lease_.get(), dn, LDAP_SCOPE_ONELEVEL, kEntryAttrs, false, timeout),
        path_(std::move(path)),
        containersOnly_(containersOnly) {}
  // Stopped early with a page on its way, or failed: the connection is closed, so that no
  // paged-search state is left on the server for the next user of it.
  ~LdapCursor() override {
    if (!search_.Clean()) lease_.Drop();
  }
  DirStatus Next(EntryRecord& entry, bool& end) override;

 private:
  LdapBackendImpl& owner_;
  LdapLease lease_;  // before search_: the search ends on the connection before it goes back
  PagedSearch search_;
  RdnPath path_;
  bool containersOnly_;
  LDAPMessage* next_ = nullptr;
  uint32_t seen_ = 0;
};

// Entries listed from memory: the root and the ancestors of the naming contexts, which the
// server holds no entries for.
class VectorCursor : public ListCursor {
 public:
  explicit VectorCursor(std::vector<EntryRecord> entries) : entries_(std::move(entries)) {}
  DirStatus Next(EntryRecord& entry, bool& end) override {
    end = index_ >= entries_.size();
    if (!end) entry = entries_[index_++];
    return kOk;
  }

 private:
  std::vector<EntryRecord> entries_;
  size_t index_ = 0;
};

class LdapBackendImpl : public TreeBackend {
 public:
  explicit LdapBackendImpl(TreeConfig config) : config_(config), pool_(std::move(config)) {}

  DirStatus Connect() override {
    if (pool_.Connected()) return kOk;
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    DirStatus s = contexts_.Read(lease.get(), config_.base, pool_.Timeout());
    if (s != kOk) lease.Drop();
    return s;
  }

  DirStatus Exists(const RdnPath& path) override {
    if (contexts_.IsVirtual(path)) return kOk;
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    if (Known(path) != nullptr) return kOk;
    EntryRecord entry;
    return ReadEntry(path, entry);
  }

  DirStatus ReadInfo(const RdnPath& path, EntryRecord& entry) override {
    if (contexts_.IsVirtual(path)) {
      entry = contexts_.VirtualRecord(path);
      entry.name = JoinDotted(path);
      return kOk;
    }
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    if (const Snapshot* snap = FreshSnapshot(path)) {
      std::string key = NormalKey(path);
      auto record = snap->records.find(key);
      if (record != snap->records.end()) {
        entry = record->second;
        auto node = snap->nodes.find(key);
        entry.childCount = node == snap->nodes.end() ? 0 : node->second.count;
        entry.name = JoinDotted(path);
        return kOk;
      }
    }
    if (const EntryRecord* known = Known(path)) {
      entry = *known;
    } else if (DirStatus s = ReadEntry(path, entry); s != kOk) {
      return s;
    }
    entry.name = JoinDotted(path);
    bool offered = entry.childCount > 0;
    if (!offered) {
      auto it = counts_.find(FoldedDn(path));
      if (it != counts_.end() && Clock::now() - it->second.second < kLearntFor) {
        entry.childCount = it->second.first;
      } else if (DirStatus s = CountChildren(path, entry.childCount); s != kOk) {
        return s;
      }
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
    if (containersOnly) {
      const Snapshot* snap = FreshSnapshot(path);
      if (snap == nullptr) {
        DirStatus s = Snap(dn);
        // A server limit on one large search is no reason to fail: list container by container.
        if (s != kOk && s != kErrSizeLimit && s != kErrAdminLimit) return s;
        snap = FreshSnapshot(path);
      }
      if (snap != nullptr) {
        std::string key = NormalKey(path);
        if (snap->records.count(key) == 0) return kErrNoSuchEntry;
        auto node = snap->nodes.find(key);
        cursor = std::make_unique<VectorCursor>(
            node == snap->nodes.end() ? std::vector<EntryRecord>() : node->second.containers);
        return kOk;
      }
    }
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    cursor = std::make_unique<LdapCursor>(*this, std::move(lease), dn, path, containersOnly,
                                          pool_.Timeout());
    return kOk;
  }

  DirStatus WhoAmI(std::string& user) override {
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    struct berval* authzid = nullptr;
    int rc = ldap_whoami_s(lease.get(), &authzid, nullptr, nullptr);
    lease.DropIf(rc);
    if (rc != LDAP_SUCCESS) return MapLdapError(rc);
    std::string id = authzid != nullptr ? std::string(authzid->bv_val, authzid->bv_len) : "";
    ber_bvfree(authzid);
    if (id.empty()) return kErrNotAuthenticated;  // an anonymous session
    if (id.rfind("dn:", 0) == 0) {
      RdnPath path;
      if (LdapDnToPath(id.substr(3), path) == kOk) {
        user = JoinDotted(path);
        return kOk;
      }
    }
    user = id;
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

  // For the cursors.
  void LearnCount(const RdnPath& path, uint32_t count) {
    counts_[FoldedDn(path)] = {count, Clock::now()};
  }
  void LearnEntry(const RdnPath& path, const EntryRecord& entry) {
    RdnPath child{entry.name};
    child.insert(child.end(), path.begin(), path.end());
    known_[FoldedDn(child)] = {entry, Clock::now()};
  }

 private:
  DirStatus ReadEntry(const RdnPath& path, EntryRecord& entry) {
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    struct timeval timeout = pool_.Timeout();
    MessageOwner res;
    int rc = ldap_search_ext_s(lease.get(), dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                               const_cast<char**>(kEntryAttrs), 0, nullptr, nullptr, &timeout, 1,
                               &res.msg);
    lease.DropIf(rc);
    DirStatus status = MapLdapError(rc);
    LDAPMessage* found = status == kOk ? ldap_first_entry(lease.get(), res.msg) : nullptr;
    if (status == kOk && found == nullptr) status = kErrNoSuchEntry;
    if (status == kOk) status = EntryFrom(lease.get(), found, entry);
    return status;
  }

  // Entries directly below, counted with a paged one-level search that returns no attributes.
  DirStatus CountChildren(const RdnPath& path, uint32_t& count) {
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    count = 0;
    int rc = LDAP_SUCCESS;
    {
      PagedSearch search(lease.get(), dn, LDAP_SCOPE_ONELEVEL, kNoAttrs, true, pool_.Timeout());
      while (rc == LDAP_SUCCESS && !search.Done()) {
        LDAPMessage* page = nullptr;
        rc = search.Next(page);
        if (rc == LDAP_SUCCESS)
          count += static_cast<uint32_t>(ldap_count_entries(lease.get(), page));
      }
      if (!search.Clean()) lease.Drop();
    }
    DirStatus status = MapLdapError(rc);
    if (status == kOk) LearnCount(path, count);
    return status;
  }

  // Takes the subtree snapshot under `dn`.
  DirStatus Snap(const std::string& dn) {
    snapshot_.reset();
    LdapLease lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
    Snapshot snap;
    int rc = TakeSnapshot(lease.get(), dn, pool_.Timeout(), snap);
    if (rc != LDAP_SUCCESS) {
      if (rc != LDAP_NO_SUCH_OBJECT) lease.Drop();
      return MapLdapError(rc);
    }
    snapshot_ = std::move(snap);
    return kOk;
  }

  std::string NormalKey(const RdnPath& path) const {
    std::string dn;
    PathToLdapDn(path, dn);
    return NormalDn(dn);
  }

  const Snapshot* FreshSnapshot(const RdnPath& path) const {
    if (!snapshot_ || Clock::now() - snapshot_->taken >= kSnapshotFor) return nullptr;
    return snapshot_->Covers(NormalKey(path)) ? &*snapshot_ : nullptr;
  }

  const EntryRecord* Known(const RdnPath& path) const {
    auto it = known_.find(FoldedDn(path));
    if (it == known_.end() || Clock::now() - it->second.second >= kLearntFor) return nullptr;
    return &it->second.first;
  }

  TreeConfig config_;
  LdapPool pool_;
  LdapNamingContexts contexts_;
  std::map<std::string, std::pair<uint32_t, Clock::time_point>> counts_;
  std::map<std::string, std::pair<EntryRecord, Clock::time_point>> known_;  // containers listed
  std::optional<Snapshot> snapshot_;
};

DirStatus LdapCursor::Next(EntryRecord& entry, bool& end) {
  LDAP* ld = lease_.get();
  while (true) {
    if (next_ == nullptr) {
      if (search_.Done()) {
        owner_.LearnCount(path_, seen_);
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
    if (DirStatus s = EntryFrom(ld, current, entry); s != kOk) return s;
    if (entry.flags & kEntryFlagContainer) owner_.LearnEntry(path_, entry);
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
