// Reading the tree where it lies: one entry, the count of the entries directly below one, and the
// snapshot of a subtree, each from the server that holds it as far as the references met so far
// say; a server that answers with a referral instead is followed where the tree allows, and
// remembered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ClientStatus.h"
#include "DirNames.h"
#include "LdapNamingContexts.h"
#include "LdapReferrals.h"
#include "LdapSession.h"
#include "LdapSnapshot.h"
#include "SubtreeTally.h"
#include "TreeBackend.h"

namespace qm {

class LdapReader {
 public:
  // `home` is the tree's own server's pool, whose time-out every wait keeps.
  // A snapshot keeps at most `maxContainers` containers.
  LdapReader(LdapPool& home, Referrals& referrals, const LdapNamingContexts& contexts,
             uint32_t maxContainers)
      : pool_(home), referrals_(referrals), contexts_(contexts), maxContainers_(maxContainers) {}

  DirStatus ReadEntry(const RdnPath& path, EntryRecord& entry);
  // The entry of the tree's DN `dn`.
  DirStatus ReadEntryAt(const std::string& dn, EntryRecord& entry);
  // The containers that stand for the references `urls` a one-level search of `dn` (at `path`,
  // in the part `from`, null: on the tree's own server) met.
  DirStatus ReferenceContainers(const std::vector<std::string>& urls, const RdnPath& path,
                                const std::string& dn, const ReferralPart* from,
                                std::vector<EntryRecord>& out);
  // The entries directly below `path`, counted as its listing shows them.
  DirStatus CountChildren(const RdnPath& path, uint32_t& count);
  // A guess at the entries below `path` from the count of entries directly below that servers
  // keep per entry (numSubordinates, msDS-Approx-Immed-Subordinates): the top's own and its
  // children's, read by one one-level search of at most kEstimateChildren entries; where the top
  // has more children, what those hold is scaled up. Deeper levels are not seen: a guess, never a
  // count. kErrNotSupported when the server gives no such count.
  DirStatus Estimate(const RdnPath& path, uint64_t& estimate);
  static constexpr int kEstimateChildren = 1000;
  // The entries directly below `path` that match `filter`, from a paged one-level search for
  // their DNs: a named count in a walk. On failure `why` holds the server's reason.
  DirStatus CountMatches(const RdnPath& path, const std::string& filter, uint32_t& count,
                         std::string& why);
  // The snapshot of the subtree under `path` (tree DN `dn`); `rc` receives the LDAP result that
  // failed it, for WalkInstead. Each named count of `counts` is one more subtree search, beside
  // the snapshot's own.
  DirStatus Snap(const RdnPath& path, const std::string& dn, std::optional<Snapshot>& out,
                 int& rc, const TallyProgress& progress = {},
                 const std::vector<NamedCount>& counts = {}, bool entries = false,
                 SyncFeed* sync = nullptr);
  // Whether a snapshot that failed with `rc` can be had by walking instead.
  static bool WalkInstead(int rc);
  // A reference that reading an entry met and did not keep (a loop, one that cannot be placed):
  // where (normal DN), and why.
  const std::pair<std::string, std::string>& Refused() const { return lastRefused_; }

 private:
  LdapPool& pool_;
  Referrals& referrals_;
  const LdapNamingContexts& contexts_;
  uint32_t maxContainers_;
  std::pair<std::string, std::string> lastRefused_;
};

}  // namespace qm
