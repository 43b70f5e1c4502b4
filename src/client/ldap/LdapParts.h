// Reading a subtree whose parts lie on several servers: each part with one search of its own,
// asked for at once, and every part on its way at the same time (those on one server side by side
// on one connection), so that the servers answer side by side; a part that an answer refers to is
// asked for as soon as the reference comes. What each part holds goes into one snapshot, under
// the names the tree gives it.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClientStatus.h"
#include "LdapReferrals.h"
#include "LdapSession.h"
#include "LdapSnapshot.h"
#include "LdapSync.h"
#include "LdapWait.h"

namespace qm {

class PartReader {
 public:
  // `ownContext` says whether a reference the tree's own server gave names one of its naming
  // contexts, which are searched on their own.
  PartReader(Referrals& referrals, SnapshotBuilder& builder, WaitLimit timeout,
             std::function<bool(const std::string&)> ownContext);
  ~PartReader();
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;

  // Reads the subtree at `treeDn`, on the connection of `lease` at `serverDn` (in the part
  // `part`, or null: on the tree's own server), with every part it refers to. Returns the LDAP
  // result of its own search (LDAP_USER_CANCELLED when a stop came); the parts' failures are in
  // the snapshot.
  // With `sync`, its own search also asks for the synchronisation state the server is at.
  int Read(LdapLease& lease, const std::string& serverDn, const std::string& treeDn,
           const ReferralPart* part, SyncFeed* sync = nullptr);
  // References met by a search of the tree's `treeDn` on the server of `from` (null: the tree's
  // own): their parts are read by the next Run.
  void Follow(const std::vector<std::string>& urls, const ReferralPart* from,
              const std::string& treeDn);
  // Referral objects a search of the server of `from` returned as entries (their DN in the tree,
  // and where they lead): each is a part, in the place it stands, named as a listing names it.
  void Place(const std::vector<std::pair<std::string, std::string>>& referrals,
             const ReferralPart* from);
  // Reads until every part has come or failed; kErrCancelled when a stop came.
  DirStatus Run();
  // Each named count's search on the tree's own server goes on a connection of its own from
  // `pool` (the one Read is given holds the snapshot's search): libldap keeps what arrives for
  // other searches of a connection in one list that every wait looks through, which side by side
  // with a snapshot of a million entries costs more than a login. Without a pool, or when no
  // connection can be had, they share Read's.
  void CountsOn(LdapPool* pool) { countPool_ = pool; }
  // The named counts (the builder's) whose search on the tree's own server the server would not
  // send at once: their matches are forgotten, to be asked for again in pages on that server.
  std::vector<uint32_t> TakeRefusedCounts() { return std::move(refusedCounts_); }

 private:
  struct Running;
  void Start(const ReferralPart& part);
  // Beside a part's search (on the same connection, side by side), one search per named count
  // for the DNs of its matches in the part.
  void StartCounts(LdapLease* lease, const std::shared_ptr<LdapLease>& shared,
                   const std::string& serverDn, const std::string& treeDn,
                   const ReferralPart* part, bool home);
  bool TakeCount(Running& r);
  void Read(const ReferralPart& part, const std::string& local);
  // Takes in what has arrived for one search; false when nothing had.
  bool Take(Running& r);
  void Finish(Running& r, int rc);
  void Wait();

  Referrals& referrals_;
  SnapshotBuilder& builder_;
  WaitLimit timeout_;
  std::function<bool(const std::string&)> ownContext_;
  std::vector<std::unique_ptr<Running>> running_;
  // One connection per server for its parts: their searches go side by side on it.
  std::map<LdapPool*, std::shared_ptr<LdapLease>> connections_;
  std::map<LdapPool*, DirStatus> unreachable_;  // and why
  int topRc_ = LDAP_SUCCESS;
  std::vector<uint32_t> refusedCounts_;
  LdapPool* countPool_ = nullptr;
  std::vector<bool> countedInParts_;  // per named count: a part on another server was counted
};

}  // namespace qm
