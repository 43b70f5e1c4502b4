// Where references lead, whether they are followed, and the pools of the servers followed to.
#include "LdapReferrals.h"

#include <ldap.h>

#include "DirNames.h"
#include "LdapDn.h"
#include "LdapOwners.h"
#include "SafeText.h"

namespace qm {

namespace {

// `dn`, which lies below `fromBase`, moved below `toBase`; as it stands when it does not.
std::string Rebase(const std::string& dn, const std::string& fromBase, const std::string& toBase) {
  // Bases that differ only in spelling need no move, and returning early keeps the spelling the
  // server gave, which a trip through RdnPath might not.
  if (NormalDn(fromBase) == NormalDn(toBase)) return dn;
  RdnPath path, from, to;
  if (LdapDnToPath(dn, path) != kOk || LdapDnToPath(fromBase, from) != kOk ||
      LdapDnToPath(toBase, to) != kOk || path.size() < from.size()) {
    return dn;
  }
  // An RdnPath runs from the entry upward, so cutting as many RDNs off its end as `fromBase` has
  // leaves the part below it. With `cn=a,ou=x,dc=t`, from `ou=x,dc=t` to `dc=r`, `cn=a` is left
  // and the result is `cn=a,dc=r`.
  RdnPath out(path.begin(), path.end() - static_cast<ptrdiff_t>(from.size()));
  out.insert(out.end(), to.begin(), to.end());
  std::string rebased;
  return PathToLdapDn(out, rebased) == kOk ? rebased : dn;
}

}  // namespace

std::string ServerOfUrl(const std::string& url) {
  UrlOwner desc;
  if (ldap_url_parse(url.c_str(), desc.out()) != LDAP_URL_SUCCESS || !desc ||
      desc.get()->lud_host == nullptr || desc.get()->lud_host[0] == '\0') {
    return {};
  }
  std::string scheme =
      FoldCase(desc.get()->lud_scheme != nullptr ? desc.get()->lud_scheme : "ldap");
  int port = desc.get()->lud_port;
  if (port == 0) port = scheme == "ldaps" ? 636 : 389;
  std::string host = FoldCase(desc.get()->lud_host);
  // An IPv6 address needs its brackets, or its colons would run into the port: `::1` gives
  // `[::1]:389`.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + std::to_string(port);
}

std::string Referrals::HomeServer() const {
  std::vector<std::string> urls = SourceUrls(config_);
  if (!home_.Server().empty() || urls.empty()) return ServerOfUrl(home_.Server());
  return ServerOfUrl(urls.front());
}

// Works from the URL and `from` alone and changes no member. The status stays kOk unless a check
// fails, in this order: the URL parses, the login may go there, the way does not lead back, the
// hops are within bounds. A refused part still carries its local DN and name, so a listing can
// show it.
ReferralPart Referrals::Learn(const std::string& url, const std::string& localDn,
                              const ReferralPart* from) {
  ReferralPart p;
  // Without the scope a server adds; shown to the user, so without what could steer a terminal.
  p.url = SafeText(url.substr(0, url.find('?')));
  p.localRaw = localDn;
  p.local = NormalDn(localDn);
  if (LdapDnFirstRdn(localDn, p.name) != kOk) p.name = localDn;
  p.hops = from != nullptr ? from->hops + 1 : 1;
  UrlOwner desc;
  if (ldap_url_parse(url.c_str(), desc.out()) != LDAP_URL_SUCCESS || !desc) {
    p.status = kErrReferral;
    p.why = p.url + " was not followed: it is no LDAP URL the client can read";
    return p;
  }
  const LDAPURLDesc& d = *desc.get();
  std::string host = d.lud_host != nullptr ? FoldCase(d.lud_host) : std::string();
  // A URL without a host leaves the server to the client: the tree's own.
  p.server = host.empty() ? HomeServer() : ServerOfUrl(url);
  p.remote = d.lud_dn != nullptr && d.lud_dn[0] != '\0' ? d.lud_dn : localDn;
  std::string scheme = d.lud_scheme != nullptr ? FoldCase(d.lud_scheme) : std::string();
  std::string where = config_.file + " ([tree " + config_.name + "])";
  // A URL without a host skips the permission check because it stands for the tree's own server,
  // set above.
  if (scheme == "ldapi" || (!host.empty() && !MayFollowTo(config_, scheme, host, d.lud_port))) {
    // Named as follow_referrals would name it: with its port where that is not the scheme's.
    std::string entry = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    int port = d.lud_port != 0 ? d.lud_port : scheme == "ldaps" ? 636 : 389;
    if (port != (scheme == "ldaps" ? 636 : 389)) entry += ":" + std::to_string(port);
    entry = SafeText(entry);
    p.status = kErrReferral;
    p.why = p.url + " was not followed: " +
            (scheme == "ldapi" ? std::string("it names a local socket of another machine")
                               : "the tree's login goes only to the servers it lists, and " +
                                     entry + " is not one of them; to follow it, add " + entry +
                                     " (or a pattern such as *.example.com) to follow_referrals "
                                     "in " +
                                     where);
    return p;
  }
  // Where the reference itself stood, and where it leads: a part whose top holds a place the
  // way has been through leads back there.
  std::pair<std::string, std::string> at = {
      from != nullptr ? from->server : HomeServer(),
      NormalDn(from != nullptr ? Rebase(localDn, from->localRaw, from->remote) : localDn)};
  std::pair<std::string, std::string> target = {p.server, NormalDn(p.remote)};
  if (from != nullptr) p.been = from->been;
  p.been.push_back(at);
  // The server must match, and the place been must lie within the new top. After a visit to
  // `ou=x,dc=t`, a reference to `dc=t` on the same server is a loop, while one to `ou=y,dc=t` is
  // not.
  for (const auto& [server, dn] : p.been) {
    if (server == target.first && DnWithin(dn, target.second)) {
      p.status = kErrReferralLoop;
      p.why = p.url + " was not followed: it leads back to " + SafeText(p.remote) + " on " +
              p.server + ", where the search has been";
      return p;
    }
  }
  // Added only after the loop check, which would otherwise compare the target with itself. Parts
  // learned from this one inherit the list.
  p.been.push_back(target);
  // With kMaxHops at 8, the eighth hop is still followed and the ninth is refused.
  if (p.hops > ReferralPart::kMaxHops) {
    p.status = kErrReferralLoop;
    p.why = p.url + " was not followed: it is reached through more than " +
            std::to_string(ReferralPart::kMaxHops) + " servers";
  }
  return p;
}

// A reference found under `dc=t` to `ou=x,dc=r` is placed at `ou=x,dc=t`. True means only that it
// could be placed: callers must look at `out.status` to learn whether it is followed.
bool Referrals::LearnChild(const std::string& url, const std::string& listed,
                           const ReferralPart* from, ReferralPart& out) {
  UrlOwner desc;
  std::string rdn;
  if (ldap_url_parse(url.c_str(), desc.out()) != LDAP_URL_SUCCESS || !desc ||
      desc.get()->lud_dn == nullptr || LdapDnFirstRdn(desc.get()->lud_dn, rdn) != kOk ||
      rdn.empty()) {
    return false;
  }
  std::string child;
  if (PathToLdapDn({rdn}, child) != kOk) return false;
  out = Learn(url, listed.empty() ? child : child + "," + listed, from);
  // Refused parts are stored too, so that Route fails below them and Detail can say why. A later
  // reference for the same top replaces the earlier one.
  parts_[out.local] = out;
  return true;
}

void Referrals::Keep(const ReferralPart& part) {
  // Pointers from At, Within and Route point into this map. Adding other parts leaves them valid,
  // but keeping one with the same top changes what they show.
  parts_[part.local] = part;
}

const ReferralPart* Referrals::At(const std::string& local) const {
  auto it = parts_.find(local);
  return it == parts_.end() ? nullptr : &it->second;
}

const ReferralPart* Referrals::Within(const std::string& local) const {
  if (parts_.empty()) return nullptr;
  // Goes from the DN upward, so the innermost part wins where one lies inside another.
  for (std::string_view dn = local; !dn.empty(); dn = ParentDn(dn)) {
    if (const ReferralPart* part = At(std::string(dn))) return part;
  }
  return nullptr;
}

// The reverse of the move Route makes.
std::string Referrals::ToTree(const ReferralPart* part, const std::string& remoteDn) {
  return part == nullptr ? remoteDn : Rebase(remoteDn, part->remote, part->localRaw);
}

DirStatus Referrals::Route(const std::string& dn, Target& out) {
  out = Target{&home_, dn, nullptr};
  const ReferralPart* part = Within(NormalDn(dn));
  if (part == nullptr) return kOk;
  // `out` still names the home server here, so it must not be used unless the status is kOk.
  if (part->status != kOk) return part->status;
  out.part = part;
  out.dn = Rebase(dn, part->localRaw, part->remote);
  out.pool = &PoolOf(*part);
  return kOk;
}

LdapPool& Referrals::PoolOf(const ReferralPart& part) {
  for (const std::string& url : SourceUrls(config_)) {
    // Any of the tree's configured servers counts as home, so a reference back to one of them
    // opens no second pool.
    if (ServerOfUrl(url) == part.server) return home_;
  }
  // The slot is created empty on first use and filled below. The pool then lives as long as this
  // object, so the reference returned stays valid.
  std::unique_ptr<LdapPool>& pool = pools_[part.server];
  if (pool == nullptr) {
    // The tree's login and TLS settings, on the server the reference names.
    TreeConfig config = config_;
    config.source = part.server;
    config.startTls = config_.startTls && StartsWithNoCase(part.server, "ldap://");
    pool = std::make_unique<LdapPool>(std::move(config), home_.Hooks(), home_.Silence());
  }
  return *pool;
}

std::string Referrals::Unplaced(const std::string& url) {
  return SafeText(url.substr(0, url.find('?'))) +
         " was not followed: the client cannot tell which entry it stands for";
}

// `local` must be a normal DN. A part that is followed gives an empty string too, as does a
// refusal that was never kept.
std::string Referrals::Detail(const std::string& local) const {
  const ReferralPart* part = Within(local);
  return part != nullptr && part->status != kOk ? part->why : std::string();
}

}  // namespace qm
