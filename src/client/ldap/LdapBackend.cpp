// The LDAP backend behind TreeBackend: it composes the connection pool, the naming contexts, the
// references to parts of the tree on other servers, the listings, the subtree snapshot and the
// read-ahead. Every operation on an entry goes to the server that holds it, as far as the
// references met so far say and the tree lets its login follow them. A walk of a subtree (a
// containers-only listing, then one for each container below it and a count of each) is answered
// from one subtree search per part, or, where a server refuses that, from listings read ahead
// container by container; that knowledge lives exactly as long as the walk's first listing, so
// the next command asks the server again.
#include "LdapBackend.h"

#include <lber.h>
#include <ldap.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DirClient.h"
#include "LdapDn.h"
#include "LdapHolders.h"
#include "LdapOwners.h"
#include "LdapListing.h"
#include "LdapNamingContexts.h"
#include "LdapParts.h"
#include "LdapReadAhead.h"
#include "LdapReferrals.h"
#include "LdapSearch.h"
#include "LdapSession.h"
#include "LdapSnapshot.h"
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
  explicit LdapBackendImpl(TreeConfig config)
      : config_(config), pool_(std::move(config)), referrals_(config_, pool_) {}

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
    EndSwitch();
    if (pool_.Connected()) return kOk;
    auto answers = std::make_unique<SwitchAnswers>();
    LdapLease& lease = answers->lease;
    if (DirStatus s = pool_.Acquire(lease); s != kOk) {
      detail = pool_.LastError();
      return s;
    }
    LDAP* ld = lease.get();
    int rootMsgid = -1;
    int rc = SendSearch(ld, LdapNamingContexts::Request(), pool_.Timeout(), nullptr, 0, rootMsgid);
    if (rc == LDAP_SUCCESS) {
      if (ldap_whoami(ld, nullptr, nullptr, &answers->whoamiMsgid) != LDAP_SUCCESS) {
        answers->whoamiMsgid = -1;
      }
      if (!config_.defaultContext.empty()) AskForContext(*answers, ld, config_.defaultContext);
    }
    DirStatus s = MapLdapError(rc);
    if (rc == LDAP_SUCCESS) {
      SearchStream search(ld, &lease, LdapNamingContexts::Request(), pool_.Timeout(), rootMsgid);
      s = contexts_.ReadFrom(ld, search, config_.base);
    }
    if (s != kOk) {
      lease.Drop();
      detail = s == kErrCancelled ? "cancelled" : StatusText(s);
      return s;
    }
    if (config_.defaultContext.empty() && contexts_.First() != nullptr) {
      AskForContext(*answers, ld, JoinDotted(*contexts_.First()));
    }
    // Asked for before the naming contexts were known: a container outside them is not the
    // server's to answer for (the root's levels above them are not entries).
    if (!answers->path.empty() && !contexts_.Within(answers->path)) answers->context.clear();
    if (DirStatus arrived = Collect(*answers); arrived != kOk) {
      // What was sent may still be on its way: the connection serves nothing more.
      lease.Drop();
      if (arrived == kErrCancelled) return arrived;
    }
    if (!contexts_.SchemaDn().empty()) {
      // A schema that could not be read whole is no schema: every entry is then looked at.
      if (DirStatus schema = holders_.LoadSchema(ld, &lease, contexts_.SchemaDn(), pool_.Timeout());
          schema == kErrCancelled) {
        return schema;
      }
      holdersFromSchema_ = holders_.HasSchema();
    }
    if (!lease.Dropped()) answers_ = std::move(answers);
    return kOk;
  }

  DirStatus Exists(const RdnPath& path) override {
    if (answers_ && answers_->contextArrived && !answers_->context.empty() &&
        answers_->context == NormalKey(path)) {
      return answers_->contextStatus;
    }
    EndSwitch();
    if (contexts_.IsVirtual(path)) return kOk;
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    if (ScopeRef scope = scope_.lock(); scope && Learnt(*scope, NormalKey(path)) != nullptr) {
      return kOk;
    }
    EntryRecord entry;
    return ReadEntry(path, entry);
  }

  // The child count is what a listing of the entry shows: counted with a search (or taken from
  // what the running walk saw), never from a count attribute, which some servers make count
  // entries that no search returns (389 Directory Server's subentries).
  DirStatus ReadInfo(const RdnPath& path, EntryRecord& entry) override {
    EndSwitch();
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
    } else if (DirStatus s = ReadEntry(path, entry); s != kOk) {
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
    } else if (DirStatus s = CountChildren(path, entry.childCount); s != kOk) {
      return s;
    }
    if (entry.childCount > 0) entry.flags |= kEntryFlagContainer;
    return kOk;
  }

  DirStatus OpenList(const RdnPath& path, bool containersOnly,
                     std::unique_ptr<ListCursor>& cursor) override {
    // The switch's listing serves the switch's own listing of its container, and nothing after.
    std::unique_ptr<SwitchAnswers> answers;
    if (answers_ && !containersOnly && answers_->listingMsgid >= 0 && !answers_->context.empty() &&
        answers_->context == NormalKey(path)) {
      answers = std::move(answers_);
    }
    EndSwitch();
    if (contexts_.IsVirtual(path)) {
      std::vector<EntryRecord> entries;
      DirStatus unread = kOk;
      for (const RdnPath& child : contexts_.VirtualChildren(path)) {
        EntryRecord e;
        if (contexts_.IsVirtual(child)) {
          e = contexts_.VirtualRecord(child);
        } else if (DirStatus s = ReadEntry(child, e); s != kOk) {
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
    if (answers && target.part == nullptr) {
      source.lease = std::move(answers->lease);
      source.sent = std::exchange(answers->listingMsgid, -1);
    }
    if (scope && scope->ahead && target.part == nullptr && source.lease.get() == nullptr) {
      source.ahead = scope->ahead->Take(NormalDn(dn), source.whole);
    }
    if (source.ahead == nullptr && source.lease.get() == nullptr) {
      if (DirStatus s = target.pool->Acquire(source.lease); s != kOk) return s;
    }
    source.base = target.dn;
    source.home = target.part == nullptr;
    std::optional<ReferralPart> from;
    if (target.part != nullptr) from = *target.part;
    cursor = std::make_unique<LdapCursor>(
        std::move(scope), std::move(source), dn, containersOnly, pool_.Timeout(),
        NestedContexts(from ? std::vector<RdnPath>() : contexts_.NestedChildren(path)),
        HolderFinderFor(target.dn, *target.pool), !holdersFromSchema_,
        [this, path, dn, from](const std::vector<std::string>& urls,
                               std::vector<EntryRecord>& out) {
          return ReferenceContainers(urls, path, dn, from ? &*from : nullptr, out);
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
    if (answers_ && answers_->whoamiArrived) {
      // Asked for by the switch, and answered once.
      answers_->whoamiArrived = false;
      rc = answers_->whoamiRc;
      id = answers_->whoami;
    } else {
      EndSwitch();
      LdapLease lease;
      if (DirStatus s = pool_.Acquire(lease); s != kOk) return s;
      int msgid = -1;
      rc = ldap_whoami(lease.get(), nullptr, nullptr, &msgid);
      if (rc == LDAP_SUCCESS) rc = AwaitWhoAmI(lease, msgid, id);
      if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
      lease.DropIf(rc);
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
  DirStatus Tally(const RdnPath& path, const TallyProgress& progress, SubtreeTally& out) override {
    out = SubtreeTally();
    if (contexts_.IsVirtual(path)) return TallyAbove(path, progress, out);
    if (!contexts_.Within(path)) return kErrNoSuchEntry;
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    WalkScope scope;
    int rc = LDAP_SUCCESS;
    DirStatus s = Snap(path, dn, scope.snapshot, rc, progress);
    // Parts the search met but could not place are walked, where each listing shows (or fails
    // on) the reference that stands for them: never left out of a total shown as complete.
    if (s == kOk && scope.snapshot->uncovered.empty()) {
      TallyFromSnapshot(*scope.snapshot, JoinDotted(path), out);
      if (progress) progress(out.Objects());
      return kOk;
    }
    if (s != kOk && !WalkInstead(rc)) return s;
    return WalkTally(*this, path, progress, out);
  }

  std::string Server() override { return pool_.Server(); }

  std::string Detail(const RdnPath& path) override {
    std::string key = NormalKey(path);
    std::string why = referrals_.Detail(key);
    if (why.empty() && DnWithin(key, lastRefused_.first)) why = lastRefused_.second;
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
  // The snapshot of the walk that holds the entry of normal DN `key`, if one does.
  static const Snapshot* SnapshotFor(const WalkScope& scope, const std::string& key) {
    if (scope.snapshot && scope.snapshot->Covers(key)) return &*scope.snapshot;
    for (const Snapshot& part : scope.parts) {
      if (part.Covers(key)) return &part;
    }
    return nullptr;
  }
  static const EntryRecord* Learnt(const WalkScope& scope, const std::string& key) {
    if (const Snapshot* snap = SnapshotFor(scope, key)) {
      auto record = snap->records.find(key);
      if (record != snap->records.end()) return &record->second;
    }
    auto it = scope.known.find(key);
    return it == scope.known.end() ? nullptr : &it->second;
  }
  static std::optional<uint32_t> LearntCount(const WalkScope& scope, const std::string& key) {
    if (const Snapshot* snap = SnapshotFor(scope, key); snap && snap->records.count(key)) {
      auto node = snap->nodes.find(key);
      return node == snap->nodes.end() ? 0 : node->second.count;
    }
    auto it = scope.counts.find(key);
    if (it == scope.counts.end()) return std::nullopt;
    return it->second;
  }

  DirStatus TallyAbove(const RdnPath& path, const TallyProgress& progress, SubtreeTally& out) {
    std::unique_ptr<ListCursor> cursor;
    if (DirStatus s = OpenList(path, false, cursor); s != kOk) return s;
    out.AddNode(-1, JoinDotted(path));
    uint64_t before = 0;
    EntryRecord entry;
    bool end = false;
    DirStatus s = kOk;
    while (s == kOk && (s = cursor->Next(entry, end)) == kOk && !end) {
      out.Count(0, entry.objectClass);
      if ((entry.flags & kEntryFlagContainer) == 0) continue;
      RdnPath child{entry.name};
      child.insert(child.end(), path.begin(), path.end());
      SubtreeTally part;
      TallyProgress partProgress;
      if (progress) {
        partProgress = [&](uint64_t n) { progress(before + out.nodes[0].objects + n); };
      }
      DirStatus partStatus = Tally(child, partProgress, part);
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

  // What a tree switch asked for together with the root DSE, on the connection `lease`, for the
  // switch's own questions: who-am-I, whether its container exists, and its listing, whose first
  // page is on its way. Any other question ends it, so no answer outlives the command that asked
  // for it.
  struct SwitchAnswers {
    SwitchAnswers() = default;
    SwitchAnswers(const SwitchAnswers&) = delete;
    SwitchAnswers& operator=(const SwitchAnswers&) = delete;
    ~SwitchAnswers() {
      // A listing nobody took: its answers (and its paged search) would meet the next user.
      if (listingMsgid >= 0 && lease.get() != nullptr) {
        ldap_abandon_ext(lease.get(), listingMsgid, nullptr, nullptr);
        lease.Drop();
      }
    }
    LdapLease lease;
    int whoamiMsgid = -1;
    bool whoamiArrived = false;
    int whoamiRc = LDAP_SUCCESS;
    std::string whoami;   // as AwaitWhoAmI gives it
    RdnPath path;         // of the container
    std::string context;  // its normal DN; empty: its answers serve nothing
    std::string dn;
    int contextMsgid = -1;
    bool contextArrived = false;
    DirStatus contextStatus = kOk;
    int listingMsgid = -1;
  };

  // Sends the reading of the container `dotted` and the first page of its listing.
  void AskForContext(SwitchAnswers& answers, LDAP* ld, std::string_view dotted) {
    std::string_view absolute =
        !dotted.empty() && dotted.front() == '.' ? dotted.substr(1) : dotted;
    if (ParseDottedName(absolute, answers.path) != kOk || answers.path.empty() ||
        PathToLdapDn(answers.path, answers.dn) != kOk) {
      return;
    }
    answers.context = NormalDn(answers.dn);
    if (SendSearch(ld, EntryRequest(answers.dn), pool_.Timeout(), nullptr, 0,
                   answers.contextMsgid) != LDAP_SUCCESS) {
      return;
    }
    SendSearch(ld, ListingRequest(answers.dn), pool_.Timeout(), nullptr, kPageSize,
               answers.listingMsgid);
  }

  // Ends the switch's answers. A listing nobody took is read to the end of its first page, so that
  // the connection serves on; one that does not end as a lone page should (more pages, whose
  // state the server keeps; too many entries; a failure) takes the connection with it.
  void EndSwitch() {
    if (!answers_) return;
    SwitchAnswers& answers = *answers_;
    LDAP* ld = answers.lease.get();
    size_t messages = 0;
    const size_t cap = static_cast<size_t>(kPageSize) * 4 + 64;
    while (answers.listingMsgid >= 0 && messages <= cap) {
      MessageOwner chain;
      if (Await(ld, answers.listingMsgid, LDAP_MSG_RECEIVED, pool_.Timeout(), chain) !=
          LDAP_SUCCESS) {
        break;
      }
      for (LDAPMessage* m = chain.get(); m != nullptr; m = ldap_next_message(ld, m)) {
        ++messages;
        if (ldap_msgtype(m) != LDAP_RES_SEARCH_RESULT) continue;
        answers.listingMsgid = -1;
        ControlsOwner returned;
        int code = LDAP_SUCCESS;
        LDAPControl* page = nullptr;
        struct berval cookie {};
        ber_int_t estimate = 0;
        if (ldap_parse_result(ld, m, &code, nullptr, nullptr, nullptr, returned.out(), 0) !=
                LDAP_SUCCESS ||
            ((page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned.get(), nullptr)) &&
             ldap_parse_pageresponse_control(ld, page, &estimate, &cookie) != LDAP_SUCCESS) ||
            cookie.bv_len > 0) {
          answers.lease.Drop();
        }
        ber_memfree(cookie.bv_val);
        break;
      }
    }
    answers_.reset();
  }

  // Waits for who-am-I and the container's entry (the listing is read when it is listed). Fails
  // when one did not come (a stop, a silent or broken connection): more may be on their way.
  DirStatus Collect(SwitchAnswers& answers) {
    LDAP* ld = answers.lease.get();
    if (answers.whoamiMsgid >= 0) {
      answers.whoamiRc = AwaitWhoAmI(answers.lease, answers.whoamiMsgid, answers.whoami);
      if (answers.whoamiRc == LDAP_USER_CANCELLED) return kErrCancelled;
      if (Broken(answers.whoamiRc)) return MapLdapError(answers.whoamiRc);
      answers.whoamiArrived = true;
    }
    if (answers.contextMsgid >= 0) {
      SearchStream search(ld, &answers.lease, EntryRequest(answers.dn), pool_.Timeout(),
                          answers.contextMsgid);
      EntryRecord entry;
      int rc = LDAP_SUCCESS;
      answers.contextStatus = ReadEntryFrom(ld, search, entry, rc);
      if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
      if (Broken(rc)) return MapLdapError(rc);
      answers.contextArrived = true;
    }
    return kOk;
  }

  // The answer to who-am-I `msgid`: its result code, and in `id` the authorization identity, or
  // for a Kerberos login that the server does not answer, the ticket's principal ("u:user@REALM")
  // as the SASL layer names it.
  int AwaitWhoAmI(LdapLease& lease, int msgid, std::string& id) {
    LDAP* ld = lease.get();
    MessageOwner result;
    BervalOwner authzid;
    int rc = Await(ld, msgid, LDAP_MSG_ALL, pool_.Timeout(), result);
    if (rc != LDAP_SUCCESS) {
      // Its answer would meet the connection's next user.
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      lease.Drop();
      return rc;
    }
    // The operation's own result first: parsing its answer succeeds for a refusal too.
    int code = LDAP_SUCCESS;
    rc = ldap_parse_result(ld, result.get(), &code, nullptr, nullptr, nullptr, nullptr, 0);
    if (rc == LDAP_SUCCESS) rc = code;
    if (rc == LDAP_SUCCESS) rc = ldap_parse_whoami(ld, result.get(), authzid.out());
    id = authzid ? std::string(authzid.get()->bv_val, authzid.get()->bv_len) : "";
    if (rc != LDAP_SUCCESS && !Broken(rc) && config_.login == LoginMethod::kSaslGssapi) {
      LdapStringOwner name;
      if (ldap_get_option(ld, LDAP_OPT_X_SASL_USERNAME, name.out()) == LDAP_OPT_SUCCESS && name) {
        id = "u:" + std::string(name.get());
        rc = LDAP_SUCCESS;
      }
    }
    return rc;
  }

  // The running walk's scope, or a new one for a walk that starts at `dn`, with its snapshot.
  DirStatus WalkScopeFor(const RdnPath& path, const std::string& dn, ScopeRef& scope) {
    scope = scope_.lock();
    if (scope) return kOk;
    scope = std::make_shared<WalkScope>();
    int rc = LDAP_SUCCESS;
    DirStatus s = Snap(path, dn, scope->snapshot, rc);
    // A limit the server or the client puts on one large search is no reason to fail: list
    // container by container. A stop is.
    if (s != kOk && !WalkInstead(rc)) return s;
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
    DirStatus s = Snap(path, part.localRaw, snap, rc);
    if (s == kErrCancelled) return s;
    if (s == kOk && snap) scope.parts.push_back(std::move(*snap));
    return kOk;  // anything else: walked, as the rest
  }

  // A subtree search that a limit ended, or that took longer than the client waits for one
  // message, can still be walked container by container.
  static bool WalkInstead(int rc) {
    return rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED ||
           rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_TIMEOUT || rc == LDAP_UNWILLING_TO_PERFORM;
  }

  DirStatus ReadEntry(const RdnPath& path, EntryRecord& entry) {
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    return ReadEntryAt(dn, entry);
  }

  // The entry of the tree's DN `dn`, on whichever server holds it: a server that answers with a
  // referral is taken at its word, as far as the tree may follow it.
  DirStatus ReadEntryAt(const std::string& dn, EntryRecord& entry) {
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
  DirStatus ReferenceContainers(const std::vector<std::string>& urls, const RdnPath& path,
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
  DirStatus CountChildren(const RdnPath& path, uint32_t& count) {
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

  // The subtree under `path` from one search, and one more for each naming context inside it
  // that the server answers with a reference. Each is asked for at once first; a server that will
  // not send so much at once is asked again in pages.
  DirStatus Snap(const RdnPath& path, const std::string& dn, std::optional<Snapshot>& out,
                 int& rc, const TallyProgress& progress = {}) {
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
      if (progress) builder.OnProgress(progress);
      for (const std::string& ncDn : nested) builder.Watch(ncDn);
      std::vector<std::string> references;
      // Parts on other servers are read beside it, each as soon as a reference names it.
      PartReader parts(referrals_, builder, pool_.Timeout(), [this, &target](const std::string& url) {
        return contexts_.Names(url, target.dn);
      });
      if (!paged) {
        rc = parts.Read(lease, target.dn, dn, top ? &*top : nullptr);
      } else {
        rc = SearchSubtree(lease.get(), &lease, target.dn, pool_.Timeout(), builder, paged,
                           references);
        if (rc == LDAP_SUCCESS) {
          parts.Place(builder.TakeReferrals(), top ? &*top : nullptr);
          parts.Follow(references, top ? &*top : nullptr, dn);
          if (parts.Run() == kErrCancelled) rc = LDAP_USER_CANCELLED;
        }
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
  // A reference not kept (a loop, one that cannot be placed): where, and why.
  std::pair<std::string, std::string> lastRefused_;
  LdapNamingContexts contexts_;
  LdapHolders holders_;
  bool holdersFromSchema_ = false;
  std::optional<std::pair<DirStatus, std::string>> identity_;  // who-am-I, once answered
  std::weak_ptr<WalkScope> scope_;  // the running walk's, held by its listings
  std::unique_ptr<SwitchAnswers> answers_;  // of the last tree switch, until another question
};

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

ConnectionCheck CheckLdapConnection(const TreeConfig& tree, Secret password) {
  ConnectionCheck out;
  TreeConfig config = tree;
  config.base.clear();  // the server's own naming contexts, whatever base the tree names
  LdapBackendImpl backend(config);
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

}  // namespace qm
