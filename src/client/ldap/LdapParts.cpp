// The parts of a subtree read side by side.
#include "LdapParts.h"

#include <ldap.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>

#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapErrors.h"
#include "LdapOwners.h"
#include "LdapSearch.h"
#include "WaitHook.h"

namespace qm {

using Clock = std::chrono::steady_clock;

struct PartReader::Running {
  std::shared_ptr<LdapLease> shared;  // the connection of its server's parts; or
  LdapLease* lease = nullptr;         // the one the search runs on
  std::unique_ptr<SearchStream> stream;  // after the connection: it ends on it first
  size_t referencesSeen = 0;
  bool top = false;
  std::optional<ReferralPart> part;  // none: the tree's own server
  std::string treeDn;                // raw, where it lies in the tree
  bool rebase = false;               // its server names its entries otherwise than the tree
  Clock::time_point last;            // when it last brought something
  bool done = false;
  int count = -1;  // a named count's search (its index; `top`: on the snapshot's own server)
};

PartReader::PartReader(Referrals& referrals, SnapshotBuilder& builder, WaitLimit timeout,
                       std::function<bool(const std::string&)> ownContext)
    : referrals_(referrals),
      builder_(builder),
      timeout_(timeout),
      ownContext_(std::move(ownContext)) {}

// What is still on its way ends with its stream, which abandons it and closes its connection.
PartReader::~PartReader() = default;

int PartReader::Read(LdapLease& lease, const std::string& serverDn, const std::string& treeDn,
                     const ReferralPart* part, SyncFeed* sync) {
  auto r = std::make_unique<Running>();
  r->lease = &lease;
  r->top = true;
  if (part != nullptr) r->part = *part;
  r->treeDn = treeDn;
  r->rebase = part != nullptr && NormalDn(part->remote) != part->local;
  r->last = Clock::now();
  SearchRequest request = SubtreeRequest(serverDn, false, builder_.KeepsEntries());
  request.sync = sync;
  r->stream = std::make_unique<SearchStream>(lease.get(), &lease, std::move(request), timeout_);
  running_.push_back(std::move(r));
  StartCounts(&lease, nullptr, serverDn, treeDn, part, true);
  if (Run() == kErrCancelled) return LDAP_USER_CANCELLED;
  return topRc_;
}

void PartReader::Follow(const std::vector<std::string>& urls, const ReferralPart* from,
                        const std::string& treeDn) {
  std::string top = NormalDn(treeDn);
  for (const std::string& url : urls) {
    if (from == nullptr && ownContext_(url)) continue;
    UrlOwner desc;
    std::string local;
    if (ldap_url_parse(url.c_str(), desc.out()) == LDAP_URL_SUCCESS && desc &&
        desc.get()->lud_dn != nullptr) {
      local = Referrals::ToTree(from, desc.get()->lud_dn);
    }
    if (local.empty()) {
      builder_.Uncover(top);
      continue;
    }
    ReferralPart part = referrals_.Learn(url, local, from);
    std::string normal = NormalDn(local);
    if (normal == top || !DnWithin(normal, top)) {
      // Back to the very search: the subtree is not what it says. Elsewhere: a subtree search
      // does not say where the reference stood, so that part is listed container by container,
      // where each listing shows it.
      if (part.status == kErrReferralLoop && normal == top) {
        builder_.Incomplete(top, kErrReferralLoop);
      } else {
        builder_.Uncover(top);
      }
      continue;
    }
    Read(part, local);
  }
}

void PartReader::Place(const std::vector<std::pair<std::string, std::string>>& referrals,
                       const ReferralPart* from) {
  for (const auto& [dn, url] : referrals) {
    RdnPath where;
    if (LdapDnToPath(dn, where) != kOk || where.empty()) {
      builder_.IncompleteBelow(std::string(ParentDn(NormalDn(dn))), kErrBadName);
      continue;
    }
    // Named by the first RDN of the DN it refers to, as a listing names it.
    UrlOwner desc;
    std::string rdn;
    if (ldap_url_parse(url.c_str(), desc.out()) == LDAP_URL_SUCCESS && desc &&
        desc.get()->lud_dn != nullptr && desc.get()->lud_dn[0] != '\0' &&
        LdapDnFirstRdn(desc.get()->lud_dn, rdn) == kOk && !rdn.empty()) {
      where.front() = rdn;
    }
    std::string local;
    if (PathToLdapDn(where, local) != kOk) {
      builder_.IncompleteBelow(std::string(ParentDn(NormalDn(dn))), kErrReferral);
      continue;
    }
    Read(referrals_.Learn(url, local, from), local);
  }
}

// A part placed in the snapshot: kept, counted where it stands, and asked for if followed.
void PartReader::Read(const ReferralPart& part, const std::string& local) {
  referrals_.Keep(part);
  builder_.Reference(local, part.status);
  if (part.status == kOk) Start(part);
}

void PartReader::Start(const ReferralPart& part) {
  auto r = std::make_unique<Running>();
  r->part = part;
  r->treeDn = part.localRaw;
  r->rebase = NormalDn(part.remote) != part.local;
  LdapPool& pool = referrals_.PoolOf(part);
  // A server that could not be reached for one part is not waited for again for the next.
  if (auto down = unreachable_.find(&pool); down != unreachable_.end()) {
    builder_.IncompleteBelow(part.local, down->second);
    return;
  }
  std::shared_ptr<LdapLease>& connection = connections_[&pool];
  if (connection == nullptr || connection->Dropped()) {
    connection = std::make_shared<LdapLease>();
    if (DirStatus s = pool.Acquire(*connection); s != kOk) {
      connection.reset();
      unreachable_.emplace(&pool, s);
      builder_.IncompleteBelow(part.local, s);
      return;
    }
  }
  r->shared = connection;
  r->lease = connection.get();
  r->stream = std::make_unique<SearchStream>(
      r->lease->get(), r->lease, SubtreeRequest(part.remote, false, builder_.KeepsEntries()),
      timeout_);
  r->last = Clock::now();
  running_.push_back(std::move(r));
  StartCounts(connection.get(), connection, part.remote, part.localRaw, &part, false);
}

void PartReader::StartCounts(LdapLease* lease, const std::shared_ptr<LdapLease>& shared,
                             const std::string& serverDn, const std::string& treeDn,
                             const ReferralPart* part, bool home) {
  const std::vector<CountColumn>& counts = builder_.Counts();
  countedInParts_.resize(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    auto r = std::make_unique<Running>();
    r->shared = shared;
    r->lease = lease;
    if (home && countPool_ != nullptr) {
      auto own = std::make_shared<LdapLease>();
      if (countPool_->Acquire(*own) == kOk) {
        r->shared = own;
        r->lease = own.get();
      }
    }
    r->count = static_cast<int>(i);
    r->top = home;
    if (part != nullptr) r->part = *part;
    if (!home) countedInParts_[i] = true;
    r->treeDn = treeDn;
    r->rebase = part != nullptr && NormalDn(part->remote) != part->local;
    r->last = Clock::now();
    r->stream = std::make_unique<SearchStream>(
        r->lease->get(), r->lease, CountRequest(serverDn, counts[i].filter, false), timeout_);
    running_.push_back(std::move(r));
  }
}

// A named count's answer: each entry counted below its parent, nothing else looked at (the
// part's own search places references and parts).
bool PartReader::TakeCount(Running& r) {
  LDAP* ld = r.lease->get();
  auto count = static_cast<uint32_t>(r.count);
  bool took = false;
  int rc = LDAP_SUCCESS;
  while (true) {
    LDAPMessage* entry = nullptr;
    bool waiting = false;
    if ((rc = r.stream->Poll(entry, waiting)) != LDAP_SUCCESS) break;
    if (waiting) {
      if (!took && Clock::now() - r.last > std::chrono::seconds(timeout_.each.tv_sec)) {
        rc = r.stream->GiveUp(LDAP_TIMEOUT);
      }
      break;
    }
    took = true;
    r.last = Clock::now();
    if (entry == nullptr) break;
    char* dn = ldap_get_dn(ld, entry);
    if (dn == nullptr) {
      builder_.CountFailed(count, kErrServer, "an entry came without a readable name");
      continue;
    }
    std::string raw(dn);
    ldap_memfree(dn);
    if (r.rebase) raw = Referrals::ToTree(&*r.part, raw);
    builder_.Match(count, raw);
    timeout_.Pump();
  }
  if (rc != LDAP_SUCCESS || r.stream->Done()) {
    r.done = true;
    if (rc != LDAP_SUCCESS && rc != LDAP_USER_CANCELLED) {
      if (r.top && RefusedWhole(rc)) {
        // Asked again in pages once the snapshot is read; a part counted on another server is
        // not asked again, so its column cannot be whole.
        refusedCounts_.push_back(count);
        builder_.ForgetMatches(count);
        if (countedInParts_[count]) {
          builder_.CountFailed(count, MapLdapError(rc),
                               "asked again in pages on the tree's own server only");
        }
      } else {
        std::string why = r.stream->Diagnostic();
        if (why.empty()) why = ldap_err2string(rc);
        builder_.CountFailed(count, MapLdapError(rc), why);
      }
    }
    r.stream.reset();
    r.shared.reset();
  }
  timeout_.Pump();
  return took || r.done;
}

DirStatus PartReader::Run() {
  while (true) {
    if (timeout_.StopRequested()) return kErrCancelled;
    bool any = false;
    bool took = false;
    // By index: a reference that comes starts a part at the end.
    for (size_t i = 0; i < running_.size(); ++i) {
      if (running_[i]->done) continue;
      any = true;
      took = Take(*running_[i]) || took;
    }
    if (!any) {
      // Every part has come: their connections go back to their pools.
      connections_.clear();
      return kOk;
    }
    if (!took) Wait();
  }
}

bool PartReader::Take(Running& r) {
  if (r.count >= 0) return TakeCount(r);
  LDAP* ld = r.lease->get();
  bool took = false;
  int rc = LDAP_SUCCESS;
  RawEntry raw;
  // A server that sends faster than this client reads leaves nothing to wait for: the stop is
  // looked at here too, not only between waits.
  while (!timeout_.StopRequested()) {
    LDAPMessage* entry = nullptr;
    bool waiting = false;
    if ((rc = r.stream->Poll(entry, waiting)) != LDAP_SUCCESS) break;
    if (waiting) {
      if (!took && Clock::now() - r.last > std::chrono::seconds(timeout_.each.tv_sec)) {
        rc = r.stream->GiveUp(LDAP_TIMEOUT);
      }
      break;
    }
    took = true;
    r.last = Clock::now();
    if (entry == nullptr) break;  // its result came
    if (ReadRawEntry(ld, entry, raw) != kOk) {
      builder_.IncompleteBelow(NormalDn(r.treeDn), kErrServer);
      continue;
    }
    if (r.rebase) raw.dn = Referrals::ToTree(&*r.part, raw.dn);
    builder_.Add(raw);
    if (builder_.Full()) {
      rc = r.stream->GiveUp(kLdapTooLarge);
      break;
    }
    // Between the entries of a long answer too: what has arrived may be thousands.
    timeout_.Pump();
  }
  const std::vector<std::string>& all = r.stream->References();
  std::vector<std::string> references(all.begin() + static_cast<long>(r.referencesSeen), all.end());
  r.referencesSeen = all.size();
  if (rc == LDAP_REFERRAL && !r.top && !r.stream->Referral().empty()) {
    // The part's top is itself held elsewhere: one hop further.
    ReferralPart next = referrals_.Learn(r.stream->Referral().front(), r.treeDn, &*r.part);
    referrals_.Keep(next);
    if (next.status == kOk) {
      Start(next);
    } else {
      builder_.IncompleteBelow(next.local, next.status);
    }
    rc = LDAP_SUCCESS;
    Finish(r, rc);
  } else if (rc != LDAP_SUCCESS || r.stream->Done()) {
    Finish(r, rc);
  }
  std::optional<ReferralPart> from = r.part;
  std::string treeDn = r.treeDn;
  Place(builder_.TakeReferrals(), from ? &*from : nullptr);
  if (!references.empty()) Follow(references, from ? &*from : nullptr, treeDn);
  timeout_.Pump();
  return took || r.done;
}

void PartReader::Finish(Running& r, int rc) {
  r.done = true;
  // What is still on its way is abandoned, and the connection dropped, by the stream.
  r.stream.reset();
  if (r.top) {
    topRc_ = rc;
    // The snapshot is asked again (in pages) or fails: its counts beside it are asked again with
    // it, or not wanted.
    if (rc != LDAP_SUCCESS) {
      for (auto& other : running_) {
        if (other->count < 0 || !other->top || other->done) continue;
        other->done = true;
        other->stream.reset();
        other->shared.reset();
      }
    }
  } else if (rc != LDAP_SUCCESS) {
    std::string local = NormalDn(r.treeDn);
    // A limit on one search of the part: it is walked instead. Anything else leaves it unread.
    if (RefusedWhole(rc) || rc == LDAP_TIMELIMIT_EXCEEDED) {
      builder_.Uncover(local);
    } else {
      builder_.IncompleteBelow(local, MapLdapError(rc));
    }
  }
  r.shared.reset();
}

namespace {

constexpr int kGatherBytes = 4096;
constexpr std::chrono::nanoseconds kGatherPause{500000};

// The bytes waiting on the connections that poll found readable.
int Queued(const std::vector<pollfd>& fds) {
  int queued = 0;
  for (const pollfd& p : fds) {
    int n = 0;
    if ((p.revents & POLLIN) != 0 && ioctl(p.fd, FIONREAD, &n) == 0) queued += n;
  }
  return queued;
}

}  // namespace

// Until any of the connections has something, a slice at most; the program's events meanwhile.
void PartReader::Wait() {
  std::vector<pollfd> fds;
  for (auto& r : running_) {
    if (r->done) continue;
    int fd = -1;
    if (ldap_get_option(r->lease->get(), LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0) {
      fds.push_back({fd, POLLIN, 0});
    }
  }
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice).count();
  if (poll(fds.data(), fds.size(), static_cast<int>(slice)) > 0 && fds.size() == 1 &&
      Queued(fds) < kGatherBytes) {
    // Woken for a few entries of an answer still coming: a client that takes each entry as it
    // arrives is woken for every write of the server, and on a fast link each wake-up costs the
    // server's write more than the entry (slapd's CPU for a million entries doubles). Half a
    // millisecond lets the answer gather; the last entries of an answer wait no longer than that.
    // Only for one answer alone: beside a named count's sparse one, pausing made the pair slower.
    struct timespec gather {0, kGatherPause.count()};
    nanosleep(&gather, nullptr);
  }
  timeout_.Pump();
}

}  // namespace qm
