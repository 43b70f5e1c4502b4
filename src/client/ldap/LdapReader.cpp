// Entries, counts and snapshots read from the server that holds them.
#include "LdapReader.h"

#include <ldap.h>

#include <string>
#include <vector>

#include "DirClient.h"
#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapErrors.h"
#include "LdapListing.h"
#include "LdapParts.h"
#include "LdapSearch.h"

namespace qm {

// A subtree search that a limit ended, or that took longer than the client waits for one
// message, can still be walked container by container.
bool LdapReader::WalkInstead(int rc) {
  return rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED ||
         rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_TIMEOUT || rc == LDAP_UNWILLING_TO_PERFORM;
}

DirStatus LdapReader::ReadEntry(const RdnPath& path, EntryRecord& entry) {
  std::string dn;
  if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
  return ReadEntryAt(dn, entry);
}

// The entry of the tree's DN `dn`, on whichever server holds it: a server that answers with a
// referral is taken at its word, as far as the tree may follow it.
DirStatus LdapReader::ReadEntryAt(const std::string& dn, EntryRecord& entry) {
  while (true) {
    Referrals::Target target;
    if (DirStatus s = referrals_.Route(dn, target); s != kOk) return s;
    LdapLease lease;
    if (DirStatus s = target.pool->Acquire(lease); s != kOk) return s;
    int rc = LDAP_SUCCESS;
    std::vector<std::string> referral;
    DirStatus s = ReadEntryOn(lease.get(), &lease, target.dn, pool_.Timeout(), entry, rc,
                              &referral);
    if (rc != LDAP_REFERRAL || referral.empty()) return s;
    ReferralPart part = referrals_.Learn(referral.front(), dn, target.part);
    if (part.status == kErrReferralLoop) {
      // Not kept: the entry may still be reached another way.
      lastRefused_ = {part.local, part.why};
      return part.status;
    }
    referrals_.Keep(part);  // each time one hop further, so this ends
  }
}

// The containers that stand for the references a one-level search of `dn` met: named by the
// first RDN of the DN each refers to, and of the class its entry has there when it is followed.
DirStatus LdapReader::ReferenceContainers(const std::vector<std::string>& urls, const RdnPath& path,
                              const std::string& dn, const ReferralPart* from,
                              std::vector<EntryRecord>& out) {
  for (const std::string& url : urls) {
    if (from == nullptr && contexts_.Names(url, dn)) continue;  // a naming context of its own
    ReferralPart part;
    if (!referrals_.LearnChild(url, dn, from, part)) {
      lastRefused_ = {NormalDn(dn), Referrals::Unplaced(url)};
      return kErrReferral;
    }
    EntryRecord record;
    if (part.status == kOk) {
      RdnPath child = path;
      child.insert(child.begin(), part.name);
      if (ReadEntry(child, record) != kOk) record = EntryRecord();
    }
    record.name = part.name;
    if (record.objectClass.empty()) record.objectClass = kReferralClass;
    record.flags |= kEntryFlagContainer;
    out.push_back(std::move(record));
  }
  return kOk;
}

// Entries directly below, counted with a paged one-level search that returns no attributes,
// and the naming contexts below that the search answers with references. The entry itself is
// known to exist (some servers answer a search below a missing entry with no entries).
DirStatus LdapReader::CountChildren(const RdnPath& path, uint32_t& count) {
  std::string dn;
  if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
  Referrals::Target target;
  if (DirStatus s = referrals_.Route(dn, target); s != kOk) return s;
  LdapLease lease;
  if (DirStatus s = target.pool->Acquire(lease); s != kOk) return s;
  NestedContexts nested(target.part != nullptr ? std::vector<RdnPath>()
                                               : contexts_.NestedChildren(path));
  LDAP* ld = lease.get();
  count = 0;
  {
    SearchStream search(ld, &lease, SearchRequest::Names(target.dn, LDAP_SCOPE_ONELEVEL),
                        pool_.Timeout());
    while (true) {
      LDAPMessage* entry = nullptr;
      if (int rc = search.Next(entry); rc != LDAP_SUCCESS) return MapLdapError(rc);
      if (entry == nullptr) break;
      ++count;
      nested.See(ld, entry);
    }
    // Each part held on another server is one container of the listing, followed or not.
    for (const std::string& url : search.References()) {
      if (target.part == nullptr && contexts_.Names(url, dn)) continue;
      ReferralPart part;
      if (!referrals_.LearnChild(url, dn, target.part, part)) {
        lastRefused_ = {NormalDn(dn), Referrals::Unplaced(url)};
        return kErrReferral;
      }
      ++count;
    }
  }
  std::vector<EntryRecord> unseen;
  DirStatus s = nested.ReadUnseen(ld, &lease, pool_.Timeout(), unseen);
  if (s != kOk) return s;
  count += static_cast<uint32_t>(unseen.size());
  return kOk;
}

DirStatus LdapReader::CountMatches(const RdnPath& path, const std::string& filter,
                                   uint32_t& count, std::string& why) {
  count = 0;
  std::string dn;
  if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
  Referrals::Target target;
  if (DirStatus s = referrals_.Route(dn, target); s != kOk) return s;
  LdapLease lease;
  if (DirStatus s = target.pool->Acquire(lease); s != kOk) return s;
  SearchStream search(lease.get(), &lease,
                      SearchRequest::Names(target.dn, LDAP_SCOPE_ONELEVEL, filter),
                      pool_.Timeout());
  while (true) {
    LDAPMessage* entry = nullptr;
    if (int rc = search.Next(entry); rc != LDAP_SUCCESS) {
      why = search.Diagnostic().empty() ? std::string(ldap_err2string(rc)) : search.Diagnostic();
      return MapLdapError(rc);
    }
    if (entry == nullptr) return kOk;
    ++count;
  }
}

namespace {

const char* const kCountAttrs[] = {"numSubordinates", "msDS-Approx-Immed-Subordinates",
                                   "subordinateCount", nullptr};

// The count of entries directly below that the entry carries, if it carries one.
bool KeptCount(LDAP* ld, LDAPMessage* entry, uint32_t& count) {
  for (const char* const* attr = kCountAttrs; *attr != nullptr; ++attr) {
    std::vector<std::string> values = Values(ld, entry, *attr);
    if (!values.empty() && ParseCount(values.front(), count)) return true;
  }
  return false;
}

}  // namespace

DirStatus LdapReader::Estimate(const RdnPath& path, uint64_t& estimate) {
  estimate = 0;
  std::string dn;
  if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
  Referrals::Target target;
  if (DirStatus s = referrals_.Route(dn, target); s != kOk) return s;
  LdapLease lease;
  if (DirStatus s = target.pool->Acquire(lease); s != kOk) return s;
  LDAP* ld = lease.get();
  SearchRequest request;
  request.base = target.dn;
  request.attrs = kCountAttrs;
  uint32_t top = 0;
  bool told = false;
  {
    SearchStream search(ld, &lease, request, pool_.Timeout());
    for (LDAPMessage* entry = nullptr;;) {
      if (int rc = search.Next(entry); rc != LDAP_SUCCESS) return MapLdapError(rc);
      if (entry == nullptr) break;
      told = KeptCount(ld, entry, top) || told;
    }
  }
  if (!told) return kErrNotSupported;
  if (top == 0) return kOk;
  request.scope = LDAP_SCOPE_ONELEVEL;
  request.sizeLimit = kEstimateChildren;
  uint64_t seen = 0, below = 0;
  {
    SearchStream search(ld, &lease, request, pool_.Timeout());
    for (LDAPMessage* entry = nullptr;;) {
      int rc = search.Next(entry);
      if (rc == LDAP_USER_CANCELLED) return MapLdapError(rc);
      // A size limit, or any other end, still leaves the children that came: a sample of them.
      if (rc != LDAP_SUCCESS || entry == nullptr) break;
      uint32_t count = 0;
      ++seen;
      if (KeptCount(ld, entry, count)) below += count;
    }
  }
  estimate = top;
  if (seen > 0) {
    estimate += static_cast<uint64_t>(static_cast<double>(below) * top / static_cast<double>(seen));
  }
  return kOk;
}

// The subtree under `path` from one search, and one more for each naming context inside it
// that the server answers with a reference. Each is asked for at once first; a server that will
// not send so much at once is asked again in pages.
DirStatus LdapReader::Snap(const RdnPath& path, const std::string& dn, std::optional<Snapshot>& out,
               int& rc, const TallyProgress& progress, const std::vector<NamedCount>& counts,
               bool entries, SyncFeed* sync) {
  Referrals::Target target;
  if (DirStatus s = referrals_.Route(dn, target); s != kOk) return s;
  LdapPool& pool = *target.pool;
  std::optional<ReferralPart> top;
  if (target.part != nullptr) top = *target.part;
  LdapLease lease;
  if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
  std::vector<std::string> nested;
  for (const RdnPath& nc : top ? std::vector<RdnPath>() : contexts_.NestedBelow(path)) {
    std::string ncDn;
    if (PathToLdapDn(nc, ncDn) == kOk) nested.push_back(ncDn);
  }
  bool paged = false;
  while (true) {
    SnapshotBuilder builder(dn);
    builder.Limit(maxContainers_);
    builder.KeepEntries(entries);
    if (progress) builder.OnProgress(progress);
    for (const std::string& ncDn : nested) builder.Watch(ncDn);
    builder.AskCounts(counts);
    // The named counts' searches on the snapshot's own server, in pages: those it would not send
    // at once, or all of them when the snapshot itself goes in pages.
    auto countPaged = [&](const std::string& base, const std::vector<uint32_t>& which) {
      for (uint32_t c : which) {
        if (rc != LDAP_SUCCESS) return;
        int countRc = CountSubtree(lease.get(), &lease, base, pool_.Timeout(), builder, c,
                                   top ? &*top : nullptr);
        if (countRc == LDAP_USER_CANCELLED) rc = countRc;
        if (lease.Dropped()) {
          if (pool.Acquire(lease) != kOk) {
            // The searches after it have no connection to go on.
            rc = LDAP_SERVER_DOWN;
            return;
          }
        }
      }
    };
    std::vector<uint32_t> allCounts(counts.size());
    for (uint32_t c = 0; c < allCounts.size(); ++c) allCounts[c] = c;
    std::vector<std::string> references;
    // Parts on other servers are read beside it, each as soon as a reference names it.
    PartReader parts(referrals_, builder, pool_.Timeout(), [this, &target](const std::string& url) {
      return contexts_.Names(url, target.dn);
    });
    parts.CountsOn(&pool);
    if (!paged) {
      // The synchronisation state says where a later re-count may start; it covers one search
      // of one server, so only a subtree read whole by it keeps one.
      rc = parts.Read(lease, target.dn, dn, top ? &*top : nullptr,
                      top || !nested.empty() ? nullptr : sync);
      if (rc == LDAP_SUCCESS && lease.Dropped()) {
        if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
      }
      if (rc == LDAP_SUCCESS) countPaged(target.dn, parts.TakeRefusedCounts());
    } else {
      rc = SearchSubtree(lease.get(), &lease, target.dn, pool_.Timeout(), builder, paged,
                         references);
      if (rc == LDAP_SUCCESS) {
        parts.Place(builder.TakeReferrals(), top ? &*top : nullptr);
        parts.Follow(references, top ? &*top : nullptr, dn);
        if (parts.Run() == kErrCancelled) rc = LDAP_USER_CANCELLED;
      }
      if (rc == LDAP_SUCCESS && lease.Dropped()) {
        if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
      }
      if (rc == LDAP_SUCCESS) countPaged(target.dn, allCounts);
      references.clear();
    }
    if (rc == LDAP_SUCCESS && lease.Dropped()) {
      if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
    }
    // Shallow ones first: a partition found inside another one's search is not searched again.
    for (size_t i = 0; rc == LDAP_SUCCESS && i < nested.size(); ++i) {
      if (builder.Saw(nested[i])) continue;
      int nestedRc = SearchSubtree(lease.get(), &lease, nested[i], pool_.Timeout(), builder,
                                   paged, references);
      if (nestedRc == LDAP_USER_CANCELLED) {
        rc = nestedRc;
        break;
      }
      if (lease.Dropped()) {
        if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
      }
      // A partition the server will not show is not listed either; one that failed otherwise
      // makes the container above it, and every total that includes it, incomplete.
      if (nestedRc != LDAP_SUCCESS && nestedRc != LDAP_NO_SUCH_OBJECT &&
          nestedRc != LDAP_INSUFFICIENT_ACCESS) {
        std::string normal = NormalDn(nested[i]);
        builder.Incomplete(std::string(ParentDn(normal)), MapLdapError(nestedRc));
      }
      // A naming context searched on its own is counted on its own too.
      if (nestedRc == LDAP_SUCCESS) countPaged(nested[i], allCounts);
    }
    // References of the nested naming contexts' searches: parts as well.
    if (rc == LDAP_SUCCESS) {
      parts.Place(builder.TakeReferrals(), nullptr);
      parts.Follow(references, nullptr, dn);
      if (parts.Run() == kErrCancelled) rc = LDAP_USER_CANCELLED;
    }
    if (!paged && rc != LDAP_SUCCESS && RefusedWhole(rc)) {
      paged = true;
      if (lease.Dropped()) {
        if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
      }
      continue;
    }
    if (rc != LDAP_SUCCESS) return MapLdapError(rc);
    if (!builder.SawTop()) return kErrNoSuchEntry;
    // Entries that hold entries but whose class is no container class: their class is read.
    std::vector<std::pair<std::string, std::string>> unclassified(
        builder.Unclassified().begin(), builder.Unclassified().end());
    for (const auto& [normal, raw] : unclassified) {
      EntryRecord entry;
      DirStatus s = ReadEntryAt(raw, entry);
      if (s == kErrCancelled) return s;
      if (s == kOk) builder.Classify(normal, entry);
    }
    out = builder.Finish();
    return kOk;
  }
}

}  // namespace qm
