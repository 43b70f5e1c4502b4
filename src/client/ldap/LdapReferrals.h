// The parts of a tree that lie on other servers: what each search continuation reference or
// referral met so far says (where in the tree the part lies, which server holds it and under
// which DN), whether the tree's login may follow it there, and the connections to the servers it
// is followed to. A reference is followed only to a host the tree's configuration allows, never
// round a loop, and through at most kMaxHops servers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ClientConfig.h"
#include "ClientStatus.h"
#include "LdapSession.h"

namespace qm {

struct ReferralPart {
  static constexpr int kMaxHops = 8;

  std::string local;     // normal DN of its top in the tree
  std::string localRaw;  // the same as the reference spelt it
  std::string name;      // its top's first RDN, dotted: the container the tree shows
  std::string url;       // as the server gave it
  std::string server;    // "scheme://host:port", lower case
  std::string remote;    // the DN of its top on that server
  // kOk: followed; kErrReferral: its host is not one the login may go to; kErrReferralLoop.
  DirStatus status = kOk;
  std::string why;  // for the user, when not followed
  int hops = 1;
  // Where the way to it has been: (server, normal DN), for the loop check.
  std::vector<std::pair<std::string, std::string>> been;
};

class Referrals {
 public:
  // `home` serves everything that lies in no part.
  Referrals(const TreeConfig& config, LdapPool& home) : config_(config), home_(home) {}

  // Where an operation on the tree's DN `dn` goes: the pool and the DN there. Fails with the
  // status of a part that is not followed.
  struct Target {
    LdapPool* pool = nullptr;
    std::string dn;
    const ReferralPart* part = nullptr;  // null: the tree's own server
  };
  DirStatus Route(const std::string& dn, Target& out);

  // What a reference met by a search on the server of `from` (null: the tree's own) says, when its
  // part lies in the tree at `localDn` (raw). Not kept until Keep.
  ReferralPart Learn(const std::string& url, const std::string& localDn, const ReferralPart* from);
  // Routes what lies in the part to where it leads (or to its failure) from now on.
  void Keep(const ReferralPart& part);
  // The part a one-level search of tree DN `listed` met: named by the first RDN of the DN it
  // refers to, below the listed entry; kept. False when the URL names no DN.
  bool LearnChild(const std::string& url, const std::string& listed, const ReferralPart* from,
                  ReferralPart& out);
  // The part with its top at normal DN `local`, if one is known.
  const ReferralPart* At(const std::string& local) const;
  // The part `local` lies in, if any.
  const ReferralPart* Within(const std::string& local) const;

  // A DN from the server of `part` as the tree names it.
  static std::string ToTree(const ReferralPart* part, const std::string& remoteDn);
  // The pool of the part's server, opened with the tree's login and TLS settings.
  LdapPool& PoolOf(const ReferralPart& part);

  // Why a reference cannot stand in a listing (its URL does not parse or names no entry), for
  // the user: the listing is incomplete for it, never silently without it.
  static std::string Unplaced(const std::string& url);

  // Why an operation on `local` was not followed, for the user; empty when nothing is known.
  std::string Detail(const std::string& local) const;

 private:
  // The tree's own server: the replica connected to, else the first.
  std::string HomeServer() const;

  const TreeConfig& config_;
  LdapPool& home_;
  std::map<std::string, ReferralPart> parts_;               // by normal DN of their top
  std::map<std::string, std::unique_ptr<LdapPool>> pools_;  // by server
};

// The server of an LDAP URL as "scheme://host:port" in lower case, with the scheme's default port;
// empty for one that does not parse or names no host.
std::string ServerOfUrl(const std::string& url);

}  // namespace qm
