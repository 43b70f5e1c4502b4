// The LDAP backend behind TreeBackend: it composes the connection pool, the tree switch's answers,
// the naming contexts, the references to parts of the tree on other servers, the reading of
// entries, counts and snapshots where they lie (LdapReader), the listings and the read-ahead. Every operation on an entry goes to the server that holds it, as far as the
// references met so far say and the tree lets its login follow them. A walk of a subtree (a
// containers-only listing, then one for each container below it and a count of each) is answered
// from one subtree search per part, or, where a server refuses that, from listings read ahead
// container by container; that knowledge lives exactly as long as the walk's first listing, so
// the next command asks the server again.
#include "LdapBackend.h"
#include "LdapChecks.h"

#include <lber.h>
#include <ldap.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DirClient.h"
#include "FilterSyntax.h"
#include "LdapChangelog.h"
#include "LdapConnect.h"
#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapFind.h"
#include "LdapHolders.h"
#include "LdapListing.h"
#include "LdapNamingContexts.h"
#include "LdapOwners.h"
#include "LdapParts.h"
#include "LdapIncremental.h"
#include "LdapReadAhead.h"
#include "LdapRecount.h"
#include "LdapReader.h"
#include "LdapReferrals.h"
#include "LdapSearch.h"
#include "LdapSession.h"
#include "LdapSnapshot.h"
#include "LdapSwitch.h"
#include "WaitHook.h"

namespace qm {

namespace {

std::string NormalKey(const RdnPath& path) {
  std::string dn;
  PathToLdapDn(path, dn);
  return NormalDn(dn);
}

class LdapBackendImpl : public TreeBackend {
 public:
  LdapBackendImpl(TreeConfig config, const ClientHooks& hooks)
      : TreeBackend(hooks), config_(config), pool_(std::move(config), hooks), referrals_(config_, pool_) {
    // Any other question ends the switch's answers, so that none outlives the command that asked
    // for it, and their connection serves it.
    pool_.BeforeLending([this] { answers_.reset(); });
  }

  LdapPool& Pool() { return pool_; }
  void OfferPassword(Secret password) override {
    if (config_.login == LoginMethod::kSimple && config_.password != PasswordSource::kFile) {
      pool_.OfferPassword(std::move(password));
    }
  }
  const LdapNamingContexts& NamingContexts() const { return contexts_; }

  // After the login, what does not wait on an answer is sent at once: the root DSE, who-am-I, and
  // the default context's entry and listing (with them when the tree names its default context,
  // else once the root DSE names the first naming context). Over a slow link the switch then
  // costs one round trip more than the login, not one per question.
  DirStatus Connect(std::string& detail) override {
    answers_.reset();  // a new switch: the last one's answers serve nothing more
    if (pool_.Connected()) return kOk;
    auto answers = std::make_unique<SwitchAnswers>(pool_.Timeout());
    if (DirStatus s = pool_.Acquire(answers->Lease()); s != kOk) {
      detail = pool_.LastError();
      return s;
    }
    LdapLease& lease = answers->Lease();
    LDAP* ld = lease.get();
    DirStatus s = kOk;
    {
      SearchStream root(ld, &lease, LdapNamingContexts::Request(), pool_.Timeout());
      answers->AskWhoAmI();
      if (!config_.defaultContext.empty()) {
        answers->AskForContext(config_.defaultContext, Hooks().listAfterSwitch);
      }
      s = contexts_.ReadFrom(ld, root, config_.base);
    }
    if (s != kOk) {
      detail = s == kErrCancelled ? "cancelled" : StatusText(s);
      return s;
    }
    if (config_.defaultContext.empty() && contexts_.First() != nullptr) {
      answers->AskForContext(JoinDotted(*contexts_.First()), Hooks().listAfterSwitch);
    }
    // Asked for before the naming contexts were known: a container outside them is not the
    // server's to answer for (the root's levels above them are not entries).
    if (!answers->ContextPath().empty() && !contexts_.Within(answers->ContextPath())) {
      answers->ForgetContext();
    }
    DirStatus arrived = answers->Collect(config_.login);
    if (arrived == kErrCancelled) return arrived;
    if (!contexts_.SchemaDn().empty()) {
      // A schema that could not be read whole is no schema: every entry is then looked at.
      if (DirStatus schema = holders_.LoadSchema(ld, &lease, contexts_.SchemaDn(), pool_.Timeout());
          schema == kErrCancelled) {
        return schema;
      }
      holdersFromSchema_ = holders_.HasSchema();
    }
    // What did not come is not waited for again: the answers go, and their connection with them.
    if (arrived == kOk) answers_ = std::move(answers);
    return kOk;
  }

  DirStatus Exists(const RdnPath& path) override {
    if (DirStatus s; answers_ && answers_->ContextStatus(NormalKey(path), s)) return s;
    if (contexts_.IsVirtual(path)) return kOk;
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    if (ScopeRef scope = scope_.lock(); scope && Learnt(*scope, NormalKey(path)) != nullptr) {
      return kOk;
    }
    EntryRecord entry;
    return reader_.ReadEntry(path, entry);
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
    } else if (DirStatus s = reader_.ReadEntry(path, entry); s != kOk) {
      return s;
    }
    entry.name = JoinDotted(path);
    std::optional<uint32_t> count = scope ? LearntCount(*scope, key) : std::nullopt;
    if (const Snapshot* snap = scope ? SnapshotFor(*scope, key) : nullptr) {
      // What the walk's one search could not read whole is no count to show.
      if (const Snapshot::Node* node = snap->NodeOf(key); node && node->status != kOk) {
        return node->status;
      }
    }
    if (count) {
      entry.childCount = *count;
    } else if (DirStatus s = reader_.CountChildren(path, entry.childCount); s != kOk) {
      return s;
    }
    if (entry.childCount > 0) entry.flags |= kEntryFlagContainer;
    return kOk;
  }

  DirStatus OpenList(const RdnPath& path, bool containersOnly,
                     std::unique_ptr<ListCursor>& cursor) override {
    if (contexts_.IsVirtual(path)) {
      std::vector<EntryRecord> entries;
      DirStatus unread = kOk;
      for (const RdnPath& child : contexts_.VirtualChildren(path)) {
        EntryRecord e;
        if (contexts_.IsVirtual(child)) {
          e = contexts_.VirtualRecord(child);
        } else if (DirStatus s = reader_.ReadEntry(child, e); s != kOk) {
          // A naming context the server will not show us is not listed; one that could not be
          // read for another reason makes the listing incomplete.
          if (s == kErrNoSuchEntry || s == kErrAccessDenied) continue;
          if (unread == kOk) unread = s;
          if (s == kErrCancelled) break;
          continue;
        }
        e.name = child.front();
        if (!containersOnly || (e.flags & kEntryFlagContainer)) entries.push_back(std::move(e));
      }
      cursor = std::make_unique<VectorCursor>(std::move(entries), nullptr, unread);
      return kOk;
    }
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    Referrals::Target target;
    if (DirStatus s = referrals_.Route(dn, target); s != kOk) return s;
    ScopeRef scope;
    if (containersOnly) {
      if (DirStatus s = WalkScopeFor(path, dn, scope); s != kOk) return s;
      std::string key = NormalDn(dn);
      if (!scope->snapshot && target.part != nullptr) {
        if (DirStatus s = SnapPart(*scope, *target.part); s != kOk) return s;
      }
      if (const Snapshot* covering = SnapshotFor(*scope, key)) {
        const Snapshot& snap = *covering;
        if (snap.records.count(key) == 0) return kErrNoSuchEntry;
        const Snapshot::Node* node = snap.NodeOf(key);
        cursor = std::make_unique<VectorCursor>(
            node == nullptr ? std::vector<EntryRecord>() : node->containers, scope,
            node == nullptr ? kOk : node->status);
        return kOk;
      }
    }
    LdapCursor::Source source;
    // The switch's listing serves the switch's own listing of its container, and nothing after.
    if (answers_ && !containersOnly && !listIdentities_ && target.part == nullptr &&
        answers_->TakeListing(NormalKey(path), source.lease, source.sent)) {
      answers_.reset();
    }
    if (scope && scope->ahead && target.part == nullptr && source.lease.get() == nullptr) {
      source.ahead = scope->ahead->Take(NormalDn(dn), source.whole);
    }
    if (source.ahead == nullptr && source.lease.get() == nullptr) {
      if (DirStatus s = target.pool->Acquire(source.lease); s != kOk) return s;
    }
    source.base = target.dn;
    source.home = target.part == nullptr;
    source.identities = listIdentities_ && !containersOnly;
    std::optional<ReferralPart> from;
    if (target.part != nullptr) from = *target.part;
    cursor = std::make_unique<LdapCursor>(
        std::move(scope), std::move(source), dn, containersOnly, pool_.Timeout(),
        NestedContexts(from ? std::vector<RdnPath>() : contexts_.NestedChildren(path)),
        HolderFinderFor(target.dn, *target.pool), !holdersFromSchema_,
        [this, path, dn, from](const std::vector<std::string>& urls,
                               std::vector<EntryRecord>& out) {
          return reader_.ReferenceContainers(urls, path, dn, from ? &*from : nullptr, out);
        });
    return kOk;
  }

  // As the user would read it: a "dn:" identity dotted, a "u:" one (Active Directory's
  // DOMAIN\user) as it stands. A server that does not answer the operation (Samba) is taken at
  // its word that the login succeeded: the bound identity is shown, or the Kerberos principal.
  DirStatus WhoAmI(std::string& user) override {
    // The login is the tree's own and every connection makes the same one: asking again on each
    // listing would cost a round trip each time. A Kerberos login is whoever holds the ticket
    // cache now, which kinit may have changed since.
    if (identity_ && config_.login != LoginMethod::kSaslGssapi) {
      user = identity_->second;
      return identity_->first;
    }
    int rc = LDAP_SUCCESS;
    std::string id;
    // Asked for by the switch, and answered once; else asked now.
    if (!answers_ || !answers_->TakeWhoAmI(rc, id)) {
      LdapLease lease;
      if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
      int msgid = -1;
      rc = ldap_whoami(lease.get(), nullptr, nullptr, &msgid);
      if (rc == LDAP_SUCCESS) {
        PendingAnswer answer(&lease, msgid);
        rc = AwaitWhoAmI(answer, lease.get(), pool_.Timeout(), config_.login, id);
      }
      if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
    }
    if (rc != LDAP_SUCCESS) {
      if (Broken(rc) || config_.bindDn.empty()) return MapLdapError(rc);
      id = "dn:" + config_.bindDn;
      RdnPath path;
      if (LdapDnToPath(config_.bindDn, path) != kOk || path.empty()) id = "u:" + config_.bindDn;
    }
    if (id.empty()) {
      identity_.emplace(kErrNotAuthenticated, std::string());  // an anonymous session
    } else {
      identity_.emplace(kOk, IdentityAsShown(id));
    }
    user = identity_->second;
    return identity_->first;
  }

  // From one subtree search (the snapshot a walk would take), taken afresh for the report; where
  // a server limit refuses it, listing by listing. Above the naming contexts, each is tallied on
  // its own below the entries the root shows.
  DirStatus Tally(const RdnPath& path, const TallyRequest& request, const TallyProgress& progress,
                  SubtreeTally& out) override {
    out = SubtreeTally();
    ServerSilence::Operation operation = pool_.Silence()->Begin();
    TallyRequest asked = request;
    if (asked.entriesForFeed && !asked.entries) {
      if (DirStatus s = FeedOffered(asked.entries); s == kErrCancelled) return s;
    }
    return TallyAsked(path, asked, progress, out);
  }

  // Whether this server's change feed can make a count's entries the base of a re-count: read
  // from its root entry once (a failed read is tried again at the next count).
  DirStatus FeedOffered(bool& offered) {
    if (feedOffered_) {
      offered = *feedOffered_;
      return kOk;
    }
    DirStatus s = ReadFeedOffered(pool_, offered);
    if (s == kOk) feedOffered_ = offered;
    return s;
  }

  DirStatus TallyAsked(const RdnPath& path, const TallyRequest& request,
                       const TallyProgress& progress, SubtreeTally& out) {
    out.hasEntries = request.entries;
    std::string why;
    if (request.since != nullptr) {
      // Only what changed since the last count, where the feed proves it; else in full.
      DirStatus s = Recount(pool_, referrals_, contexts_, path, request, out, why);
      if (s == kOk && why.empty()) {
        if (progress) progress(out.Objects());
        return kOk;
      }
      if (s != kOk && s != kErrCancelled) return s;
      out = SubtreeTally();
      out.hasEntries = request.entries;
    }
    DirStatus full = FullTally(path, request, progress, out);
    out.fullReason = why;
    return full;
  }

  DirStatus FullTally(const RdnPath& path, const TallyRequest& request,
                      const TallyProgress& progress, SubtreeTally& out) {
    out.hasEntries = request.entries;
    if (contexts_.IsVirtual(path)) return TallyAbove(path, request, progress, out);
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    WalkScope scope;
    int rc = LDAP_SUCCESS;
    // A count that keeps its entries can be the base of a later re-count: it asks the server,
    // where it synchronises, for the state it is at (ignored by one that does not).
    SyncFeed feed;
    // Active Directory's state is read before the search: what changes meanwhile is read again
    // by the next re-count, never missed.
    UsnState usn;
    bool usnKept = false;
    // So is the number of the last record of a change log, where one is kept (389 DS).
    ChangelogState changelog;
    bool changelogKept = false;
    if (request.entries) {
      if (DirStatus u = ReadUsnState(pool_, usn, usnKept); u == kErrCancelled) return u;
      if (!usnKept) {
        DirStatus c = ReadChangelogState(pool_, changelog, changelogKept);
        if (c == kErrCancelled) return c;
      }
    }
    DirStatus s = reader_.Snap(path, dn, scope.snapshot, rc, progress, request.counts, request.entries,
                               request.entries ? &feed : nullptr);
    // Parts the search met but could not place are walked, where each listing shows (or fails
    // on) the reference that stands for them: never left out of a total shown as complete.
    if (s == kOk && scope.snapshot->uncovered.empty()) {
      TallyFromSnapshot(*scope.snapshot, JoinDotted(path), out);
      if (WhyNoIncrementalBase(out).empty()) {
        if (feed.done && !feed.newCookie.empty()) {
          out.feedState = changelogKept ? ChangelogFeedState(changelog.last, feed.newCookie)
                                        : SyncFeedState(feed.newCookie);
        } else if (usnKept) {
          out.feedState = UsnFeedState(usn);
        }
      }
      if (progress) progress(out.Objects());
      return kOk;
    }
    if (s != kOk && !LdapReader::WalkInstead(rc)) return s;
    // The walk's listings ask for the identities too when the tally keeps entries.
    listIdentities_ = request.entries;
    DirStatus walked = WalkTally(*this, path, request, progress, out);
    listIdentities_ = false;
    if (walked == kOk) CountWalked(path, out);
    return walked;
  }

  DirStatus Estimate(const RdnPath& path, uint64_t& estimate) override {
    estimate = 0;
    if (contexts_.IsVirtual(path)) return kErrNotSupported;
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    ServerSilence::Operation operation = pool_.Silence()->Begin();
    return reader_.Estimate(path, estimate);
  }

  // One subtree search of the container, asked for at once so that its matches show as they
  // arrive, and one of each naming context inside it (the server answers for those with a
  // reference); above the naming contexts, one of each below. A part on another server that a
  // reference names is searched there where the tree may follow it, else the search says it
  // was not.
  DirStatus Find(const RdnPath& path, std::string_view text, const FindLimits& limits,
                 const FoundSink& found, FindOutcome& outcome) override {
    constexpr size_t kMaxSearches = 256;  // references that keep naming new parts end somewhere
    outcome = FindOutcome();
    ServerSilence::Operation operation = pool_.Silence()->Begin();
    std::vector<RdnPath> tops;
    std::string skip;
    if (contexts_.IsVirtual(path)) {
      ContextsBelow(path, tops);
    } else if (!contexts_.Within(path)) {
      return kErrNoSuchEntry;
    } else {
      tops.push_back(path);
      for (const RdnPath& nested : contexts_.NestedBelow(path)) tops.push_back(nested);
      skip = NormalKey(path);
    }
    std::string filter = FindFilter(text);
    if (filter.empty()) return kErrBadArgument;
    std::deque<std::string> pending;  // tree DNs, raw
    for (const RdnPath& top : tops) {
      std::string dn;
      if (PathToLdapDn(top, dn) == kOk) pending.push_back(std::move(dn));
    }
    FoundCounter counter(limits, found, outcome);
    DirStatus status = kOk;
    auto incomplete = [&](DirStatus s, std::string detail) {
      if (status != kOk) return;
      status = s;
      outcome.detail = std::move(detail);
    };
    for (size_t searches = 0; !pending.empty(); ++searches) {
      std::string dn = std::move(pending.front());
      pending.pop_front();
      if (searches == kMaxSearches) {
        incomplete(kErrReferral, dn + " was not searched: too many parts on other servers");
        break;
      }
      Referrals::Target target;
      if (DirStatus s = referrals_.Route(dn, target); s != kOk) {
        incomplete(s, referrals_.Detail(NormalDn(dn)));
        continue;
      }
      LdapLease lease;
      if (DirStatus s = target.pool->Acquire(lease); s != kOk) {
        if (s == kErrCancelled) return s;
        incomplete(s, target.pool->LastError());
        continue;
      }
      std::vector<std::string> references;
      int rc = ReadMatches(lease, FindRequest(target.dn, filter), target.part, skip,
                           pool_.Timeout(), counter, references);
      if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
      // A naming context inside the container that the server will not show is not searched.
      if (rc == LDAP_NO_SUCH_OBJECT && NormalDn(dn) != skip) rc = LDAP_SUCCESS;
      if (rc != LDAP_SUCCESS) {
        std::string why;
        if (rc == LDAP_SIZELIMIT_EXCEEDED) {
          why = "the server stopped after " + std::to_string(outcome.matched) + " matches";
        }
        incomplete(MapLdapError(rc), why);
      }
      for (const std::string& url : references) {
        if (target.part == nullptr && contexts_.Names(url, target.dn)) continue;
        std::string local = PartOfReference(url, target.part);
        if (local.empty()) {
          incomplete(kErrReferral, Referrals::Unplaced(url));
          continue;
        }
        // A reference back to the container, or out of it, is not the container's to search.
        if (std::string normal = NormalDn(local);
            !skip.empty() && (normal == skip || !DnWithin(normal, skip))) {
          incomplete(kErrReferralLoop, url + " does not lead below " + JoinDotted(path));
          continue;
        }
        ReferralPart part = referrals_.Learn(url, local, target.part);
        if (part.status != kOk) {
          incomplete(part.status, part.why);
          continue;
        }
        referrals_.Keep(part);
        pending.push_back(local);
      }
    }
    if (limits.progress) limits.progress(outcome.matched);
    return status;
  }

  std::string Server() override { return pool_.Server(); }

  std::string Detail(const RdnPath& path) override {
    std::string key = NormalKey(path);
    std::string why = referrals_.Detail(key);
    if (why.empty() && DnWithin(key, reader_.Refused().first)) why = reader_.Refused().second;
    if (why.empty()) why = pool_.Silence()->Last();
    return why;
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
  DirStatus TallyAbove(const RdnPath& path, const TallyRequest& request,
                       const TallyProgress& progress, SubtreeTally& out) {
    std::unique_ptr<ListCursor> cursor;
    if (DirStatus s = OpenList(path, false, cursor); s != kOk) return s;
    out.AddNode(-1, JoinDotted(path));
    // Each context's count searches what lies below its top entry; the tops themselves, listed
    // here, are matched by no search.
    out.AskCounts(request.counts);
    for (uint32_t c = 0; c < out.counts.size(); ++c) {
      out.CountIncomplete(c, kErrNotSupported,
                          "above the naming contexts their own entries are not matched");
    }
    uint64_t before = 0;
    EntryRecord entry;
    bool end = false;
    DirStatus s = kOk;
    const std::string above = JoinDotted(path);
    while (s == kOk && (s = cursor->Next(entry, end)) == kOk && !end) {
      // The levels above the naming contexts are the client's own: no server keeps an identity
      // for them.
      out.CountEntry(0, entry.objectClass,
                     IdentityFromName(IsRootName(above) ? entry.name : entry.name + "." + above),
                     entry.name);
      if ((entry.flags & kEntryFlagContainer) == 0) continue;
      RdnPath child{entry.name};
      child.insert(child.end(), path.begin(), path.end());
      SubtreeTally part;
      TallyProgress partProgress;
      if (progress) {
        partProgress = [&](uint64_t n) { progress(before + out.nodes[0].objects + n); };
      }
      DirStatus partStatus = FullTally(child, request, partProgress, part);
      if (part.nodes.empty()) {
        out.Incomplete(out.AddNode(0, entry.name), partStatus);
      } else {
        out.Graft(0, entry.name, part);
      }
      before += part.Objects();
      if (partStatus == kErrCancelled) s = partStatus;
    }
    if (s != kOk) out.Incomplete(0, s);
    return s == kErrCancelled ? s : kOk;
  }

  // Where in the tree the part a search continuation reference names lies (raw DN); empty when
  // its URL names no DN.
  static std::string PartOfReference(const std::string& url, const ReferralPart* from) {
    UrlOwner desc;
    if (ldap_url_parse(url.c_str(), desc.out()) != LDAP_URL_SUCCESS || !desc ||
        desc.get()->lud_dn == nullptr || desc.get()->lud_dn[0] == '\0') {
      return {};
    }
    return Referrals::ToTree(from, desc.get()->lud_dn);
  }

  // The naming contexts below a virtual level, at any depth.
  void ContextsBelow(const RdnPath& path, std::vector<RdnPath>& out) const {
    for (const RdnPath& child : contexts_.VirtualChildren(path)) {
      if (contexts_.IsVirtual(child)) {
        ContextsBelow(child, out);
      } else {
        out.push_back(child);
      }
    }
  }

  // The named counts of a tally that was walked: one one-level search per count and container,
  // where the server that refused the subtree's search at once and in pages still answers
  // listings.
  void CountWalked(const RdnPath& top, SubtreeTally& out) {
    std::vector<RdnPath> paths(out.nodes.size());
    for (size_t i = 0; i < out.nodes.size(); ++i) {
      const TallyNode& node = out.nodes[i];
      if (node.parent < 0) {
        paths[i] = top;
      } else {
        paths[i] = paths[static_cast<size_t>(node.parent)];
        paths[i].insert(paths[i].begin(), node.name);
      }
    }
    for (uint32_t c = 0; c < out.counts.size(); ++c) {
      out.counts[c].status = kOk;
      out.counts[c].cause.clear();
      for (uint32_t i = 0; i < out.nodes.size(); ++i) {
        uint32_t matches = 0;
        std::string why;
        DirStatus s = Hooks().waits.StopRequested()
                          ? kErrCancelled
                          : reader_.CountMatches(paths[i], out.counts[c].filter, matches, why);
        if (s != kOk) {
          out.CountIncomplete(c, s, why);
          break;
        }
        if (matches > 0) out.Match(i, c, matches);
      }
    }
  }

  // The running walk's scope, or a new one for a walk that starts at `dn`, with its snapshot.
  DirStatus WalkScopeFor(const RdnPath& path, const std::string& dn, ScopeRef& scope) {
    scope = scope_.lock();
    if (scope) return kOk;
    scope = std::make_shared<WalkScope>();
    scope->operation = pool_.Silence()->Begin();
    int rc = LDAP_SUCCESS;
    const Waits* waits = pool_.Timeout().waits;
    TallyProgress progress;
    if (waits != nullptr && waits->progress) {
      progress = [waits](uint64_t entries) { waits->Progress(entries); };
    }
    DirStatus s = reader_.Snap(path, dn, scope->snapshot, rc, progress);
    // A limit the server or the client puts on one large search is no reason to fail: list
    // container by container. A stop is.
    if (s != kOk && !LdapReader::WalkInstead(rc)) return s;
    if (!scope->snapshot)
      scope->ahead = std::make_unique<ReadAhead>(pool_, NormalDn(dn), pool_.Timeout());
    scope_ = scope;
    return kOk;
  }

  // A walk that lists container by container comes to a part on another server: the part is
  // read with one search of its own where its server allows, once.
  DirStatus SnapPart(WalkScope& scope, const ReferralPart& part) {
    if (!scope.partsTried.insert(part.local).second) return kOk;
    RdnPath path;
    if (LdapDnToPath(part.localRaw, path) != kOk) return kOk;
    std::optional<Snapshot> snap;
    int rc = LDAP_SUCCESS;
    DirStatus s = reader_.Snap(path, part.localRaw, snap, rc);
    if (s == kErrCancelled) return s;
    if (s == kOk && snap) scope.parts.push_back(std::move(*snap));
    return kOk;  // anything else: walked, as the rest
  }

  LdapCursor::HolderFinder HolderFinderFor(const std::string& dn, LdapPool& pool) {
    return [this, dn, &pool](const std::set<std::string>& classes,
                             std::unordered_set<std::string>& out) {
      LdapLease lease;
      if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
      return MapLdapError(holders_.Find(lease.get(), &lease, dn, pool_.Timeout(), classes, out));
    };
  }

  TreeConfig config_;
  LdapPool pool_;
  Referrals referrals_;  // parts of the tree on other servers, and their pools
  LdapNamingContexts contexts_;
  LdapReader reader_{pool_, referrals_, contexts_, config_.maxContainers};
  LdapHolders holders_;
  bool holdersFromSchema_ = false;
  bool listIdentities_ = false;  // while a tally that keeps entries walks listing by listing
  std::optional<bool> feedOffered_;  // FeedOffered's answer, once read
  std::optional<std::pair<DirStatus, std::string>> identity_;  // who-am-I, once answered
  std::weak_ptr<WalkScope> scope_;  // the running walk's, held by its listings
  std::unique_ptr<SwitchAnswers> answers_;  // of the last tree switch, until another question
};

}  // namespace

DirStatus MakeLdapBackend(const TreeConfig& tree, const ClientHooks& hooks,
                          std::unique_ptr<TreeBackend>& out, std::string& error) {
  if (!tree.sasl.empty() && !tree.bindDn.empty()) {
    error = tree.file + ":" + std::to_string(tree.line) + ": sasl and bind_dn exclude each other";
    return kErrBadConfig;
  }
  InitLdapLibrary();
  out = std::make_unique<LdapBackendImpl>(tree, hooks);
  return kOk;
}

ConnectionCheck CheckLdapConnection(const TreeConfig& tree, Secret password,
                                    const ClientHooks& hooks) {
  ConnectionCheck out;
  InitLdapLibrary();
  TreeConfig config = tree;
  config.base.clear();  // the server's own naming contexts, whatever base the tree names
  LdapBackendImpl backend(config, hooks);
  if (config.login == LoginMethod::kSimple && !password.Empty()) {
    backend.Pool().GivePassword(std::move(password));
  }
  if ((out.status = backend.Connect(out.message)) != kOk) return out;
  if (DirStatus s = backend.WhoAmI(out.whoAmI); s == kErrNotAuthenticated) {
    out.whoAmI.clear();  // an anonymous session: no name to show
  } else if (s != kOk) {
    out.status = s;
    out.message = StatusText(s);
    return out;
  }
  for (const RdnPath& root : backend.NamingContexts().Roots()) {
    std::string dn;
    if (PathToLdapDn(root, dn) == kOk) out.namingContexts.push_back(dn);
  }
  return out;
}

CountCheck CheckLdapCount(const TreeConfig& tree, Secret password, const ClientHooks& hooks,
                          const std::string& baseDn, const std::string& filter) {
  CountCheck out;
  if (std::string why = FilterSyntaxError(filter); !why.empty()) {
    out.status = kErrBadArgument;
    out.message = "not a valid LDAP filter: " + why;
    return out;
  }
  InitLdapLibrary();
  LdapBackendImpl backend(tree, hooks);
  if (tree.login == LoginMethod::kSimple && !password.Empty()) {
    backend.Pool().GivePassword(std::move(password));
  }
  if ((out.status = backend.Connect(out.message)) != kOk) return out;
  out.container = baseDn;
  if (out.container.empty()) {
    const std::vector<RdnPath>& roots = backend.NamingContexts().Roots();
    if (roots.empty() || PathToLdapDn(roots.front(), out.container) != kOk) {
      out.status = kErrNoSuchEntry;
      out.message = "the server names no naming context to count below";
      return out;
    }
  }
  LdapLease lease;
  if ((out.status = backend.Pool().Acquire(lease)) != kOk) {
    out.message = StatusText(out.status);
    return out;
  }
  const std::string top = NormalDn(out.container);
  SearchStream search(lease.get(), &lease, CountRequest(out.container, filter, true),
                      backend.Pool().Timeout());
  while (true) {
    LDAPMessage* entry = nullptr;
    if (int rc = search.Next(entry); rc != LDAP_SUCCESS) {
      out.status = MapLdapError(rc);
      out.message = search.Diagnostic().empty() ? std::string(ldap_err2string(rc))
                                                : search.Diagnostic();
      return out;
    }
    if (entry == nullptr) return out;
    char* dn = ldap_get_dn(lease.get(), entry);
    if (dn != nullptr && NormalDn(dn) != top) ++out.count;
    ldap_memfree(dn);
  }
}

}  // namespace qm
