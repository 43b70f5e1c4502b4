// The re-count of a subtree from the server's change feed since the last count: the feed is read
// through the search loop (content synchronisation where the last count kept a cookie), and the
// last tally brought up to date (ApplyFeed). Whatever stands in its way (no state kept, a refused
// cookie, a change log that does not reach back, a subtree on more than one server) is a reason
// for the caller to count in full, said in words; only a stop or a failure a full count would meet
// as well is a status.
#pragma once

#include <cstdint>
#include <string>

#include "ClientStatus.h"
#include "DirNames.h"
#include "LdapNamingContexts.h"
#include "LdapReferrals.h"
#include "LdapSession.h"
#include "LdapSync.h"
#include "SubtreeTally.h"

namespace qm {

// The feed state a tally keeps of a synchronisation cookie, and back (false: no such state).
std::string SyncFeedState(const std::string& cookie);
bool SyncCookieOf(const std::string& feedState, std::string& cookie);

// Active Directory's: the highest update sequence number committed on the domain controller
// that answered, and which one it was (its invocationId, which a restore changes, and its host).
struct UsnState {
  uint64_t usn = 0;
  std::string invocation;  // hex
  std::string host;
};
std::string UsnFeedState(const UsnState& state);
bool UsnStateOf(const std::string& feedState, UsnState& out);
// The state the server is at now: false (kOk) when it keeps none (it is no Active Directory).
DirStatus ReadUsnState(LdapPool& pool, UsnState& out, bool& kept);
DirStatus ReadUsnStateOn(LdapLease& lease, WaitLimit timeout, UsnState& out, bool& kept);

// Whether a count's entries can be the base of a later re-count on this server, from its root
// entry: it keeps update sequence numbers, or it offers content synchronisation, and where that is
// 389 Directory Server's (whose refresh names no entry present and sends no refreshDeletes) it
// keeps the change log that proves deletions. A status that is not kOk leaves `offered` false.
DirStatus ReadFeedOffered(LdapPool& pool, bool& offered);

// kOk with `why` empty and `out` the tally now; kOk with `why` saying why not (count in full);
// or a status that ends the count (kErrCancelled).
DirStatus Recount(LdapPool& pool, Referrals& referrals, const LdapNamingContexts& contexts,
                  const RdnPath& path, const TallyRequest& request, SubtreeTally& out,
                  std::string& why);

}  // namespace qm
