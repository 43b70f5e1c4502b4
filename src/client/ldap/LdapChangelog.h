// A server's retro change log (cn=changelog, one record per operation, numbered in order) as a
// re-count reads it. 389 Directory Server's synchronisation refresh sends what changed but names
// no entry present and no refreshDeletes, so it cannot say what left a subtree; its change log
// can: every record names the entry it touched by nsUniqueId (targetUniqueId, where the log is
// configured to keep it). A count keeps the log's last number beside the sync cookie; a re-count
// reads the records after it, and every entry they touched that the refresh did not show in the
// subtree is looked up there by identity: found, it is a change; not found, it is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ClientStatus.h"
#include "LdapIncremental.h"
#include "LdapSession.h"

namespace qm {

// What the root entry says of the log: where it lies and the numbers it holds.
struct ChangelogState {
  std::string base;  // the log's DN
  uint64_t first = 0;
  uint64_t last = 0;
};

// The feed state of a count on such a server: the log's last number before the count's search,
// and the sync cookie the search ended with. False: no such state.
std::string ChangelogFeedState(uint64_t last, const std::string& cookie);
bool ChangelogStateOf(const std::string& feedState, uint64_t& last, std::string& cookie);

// The log the server keeps now: `kept` false (kOk) when its root entry shows none.
DirStatus ReadChangelogState(LdapPool& pool, ChangelogState& out, bool& kept);
DirStatus ReadChangelogStateOn(LdapLease& lease, WaitLimit timeout, ChangelogState& out,
                               bool& kept);

// What the records numbered from `from` (every one up to `now.last` must be there) say of the
// subtree of normal DN `top`: the nsUniqueId of each entry an operation touched within it, of
// each moved into it from elsewhere (what it holds came along unnamed), and of each deleted,
// renamed or moved. `why`
// when the log cannot prove it: a record without targetUniqueId, a missing record, the top itself
// renamed, moved or deleted. Returns an LDAP result code.
struct ChangelogTouched {
  std::vector<std::string> ids;
  std::vector<std::string> movedIn;
  std::vector<std::string> moved;  // deleted, renamed or moved at some point since
};
int ReadChangelogSince(LdapLease& lease, const ChangelogState& now, uint64_t from,
                       const std::string& top, WaitLimit timeout, ChangelogTouched& touched,
                       std::string& why);

// The entries of the subtree of `dn` with those nsUniqueIds, looked up in a few searches, each
// found one appended to `changes` with its entry. Returns an LDAP result code.
int LookUpEntries(LdapLease& lease, const std::string& dn, const std::vector<std::string>& ids,
                  WaitLimit timeout, std::vector<FeedChange>& changes, std::string& why);

// Every entry of the subtree of `dn`, the top among them, appended to `changes`.
int ReadAllBelow(LdapLease& lease, const std::string& dn, WaitLimit timeout,
                 std::vector<FeedChange>& changes, std::string& why);

// The entries of `base` held, at any depth, by a container whose entry is in `gone` and not in
// `present`: a container cannot be deleted while it holds entries, so it left the subtree with
// them, and those the log shows moved elsewhere before are in `present`.
std::vector<EntryIdentity> HeldByGone(const SubtreeTally& base,
                                      const std::vector<EntryIdentity>& gone,
                                      const std::vector<EntryIdentity>& present);

}  // namespace qm
