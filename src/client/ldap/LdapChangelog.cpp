// Reading a server's retro change log for a re-count: its numbers, the records since the last
// count, and the entries they touched.
#include "LdapChangelog.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "DirNames.h"
#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapRecount.h"
#include "LdapSearch.h"
#include "LdapSnapshot.h"

namespace qm {

namespace {

// Reads the change log in steps that a re-count chains: the root entry's numbers, then the records
// after the last count as sets of identities, then the entries behind those identities. Failure
// travels two ways: a failed search comes back as an LDAP result code, while a log or subtree that
// cannot prove the result comes back as LDAP_SUCCESS with `why` filled, so a caller must look at
// both. The last step, finding what left inside a gone container, works on the earlier tally alone
// and sends nothing.
constexpr const char* kChangelogPrefix = "changelog ";
// Identities asked for in one search: a filter of a few kilobytes.
constexpr size_t kLookUpBatch = 100;

// Decimal digits only, within 64 bits.
bool Number(const std::string& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // 18446744073709551616, one past 64 bits, gives an error here rather than a wrapped number.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// A value as RFC 4515 writes it in a filter.
bool Escaped(const std::string& value, std::string& out) {
  // `in` only borrows the bytes of `value`; the escaped text is libldap's allocation, copied and
  // then freed here. "a*b" becomes "a\2ab", so the star is matched as a character and not as a
  // wildcard.
  struct berval in {};
  in.bv_val = const_cast<char*>(value.data());
  in.bv_len = value.size();
  struct berval escaped {};
  if (ldap_bv2escaped_filter_value(&in, &escaped) != 0 || escaped.bv_val == nullptr) return false;
  out.assign(escaped.bv_val, escaped.bv_len);
  ber_memfree(escaped.bv_val);
  return true;
}

// The entries a search finds, each a change with its entry.
int ReadEntries(LdapLease& lease, SearchRequest request, WaitLimit timeout,
                std::vector<FeedChange>& changes, std::string& why) {
  SearchStream search(lease.get(), &lease, std::move(request), timeout);
  while (true) {
    LDAPMessage* entry = nullptr;
    if (int rc = search.Next(entry); rc != LDAP_SUCCESS) return rc;
    if (entry == nullptr) break;
    FeedChange change;
    // An entry without an identity could not be matched with the earlier count, so one is enough
    // to give up. Entries appended before it stay in `changes`: with `why` set, or an error
    // returned, the list is partial.
    if (ReadRawEntry(lease.get(), entry, change.entry) != kOk || change.entry.identity.empty()) {
      why = "the server sent an entry without its nsUniqueId";
      return LDAP_SUCCESS;
    }
    if (!change.entry.refs.empty()) {
      why = "the subtree holds references to other servers";
      return LDAP_SUCCESS;
    }
    change.id = IdentityFrom(change.entry.identity);
    changes.push_back(std::move(change));
  }
  if (!search.References().empty()) why = "the subtree holds references to other servers";
  return LDAP_SUCCESS;
}

}  // namespace

std::string ChangelogFeedState(uint64_t last, const std::string& cookie) {
  // The cookie as a sync state writes it, without that state's own prefix.
  std::string sync = SyncFeedState(cookie);
  // With last 42 the result is "changelog 42 " followed by what the sync state holds after its
  // first space.
  return kChangelogPrefix + std::to_string(last) + " " + sync.substr(sync.find(' ') + 1);
}

bool ChangelogStateOf(const std::string& feedState, uint64_t& last, std::string& cookie) {
  size_t n = std::strlen(kChangelogPrefix);
  if (feedState.compare(0, n, kChangelogPrefix) != 0) return false;
  // In "changelog 42 abc" the prefix takes 10 characters and this space is at 12, so the number is
  // the two characters from 10 and the cookie part starts at 13.
  size_t space = feedState.find(' ', n);
  if (space == std::string::npos || space + 1 >= feedState.size()) return false;
  if (!Number(feedState.substr(n, space - n), last)) return false;
  // The sync prefix is put back so that the sync parser can read the rest. `last` is already
  // written when this fails, so it means nothing unless the result is true.
  return SyncCookieOf("sync " + feedState.substr(space + 1), cookie) && !cookie.empty();
}

DirStatus ReadChangelogState(LdapPool& pool, ChangelogState& out, bool& kept) {
  kept = false;
  LdapLease lease;
  if (DirStatus s = pool.Acquire(lease); s != kOk) return s;
  return ReadChangelogStateOn(lease, pool.Timeout(), out, kept);
}

DirStatus ReadChangelogStateOn(LdapLease& lease, WaitLimit timeout, ChangelogState& out,
                               bool& kept) {
  kept = false;
  static const char* const kRootAttrs[] = {"changelog", "firstchangenumber", "lastchangenumber",
                                           nullptr};
  SearchRequest request;
  // The empty DN with base scope addresses the server's root entry.
  request.base = "";
  request.scope = LDAP_SCOPE_BASE;
  request.attrs = kRootAttrs;
  SearchStream search(lease.get(), &lease, std::move(request), timeout);
  LDAPMessage* entry = nullptr;
  int rc = search.Next(entry);
  std::vector<std::string> base, first, last;
  if (rc == LDAP_SUCCESS && entry != nullptr) {
    // The values are taken before the loop below moves `entry` on; the loop runs the search to its
    // end, so that `rc` is its final result.
    base = Values(lease.get(), entry, "changelog");
    first = Values(lease.get(), entry, "firstchangenumber");
    last = Values(lease.get(), entry, "lastchangenumber");
    while (entry != nullptr && rc == LDAP_SUCCESS) rc = search.Next(entry);
  }
  if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
  // Only a cancelled wait is an error to the caller. Another failure, or an attribute that is
  // absent or has several values, counts as a server without a usable log.
  if (rc != LDAP_SUCCESS || base.size() != 1 || first.size() != 1 || last.size() != 1) return kOk;
  out.base = base.front();
  if (out.base.empty() || !Number(first.front(), out.first) || !Number(last.front(), out.last)) {
    return kOk;
  }
  kept = true;
  return kOk;
}

int ReadChangelogSince(LdapLease& lease, const ChangelogState& now, uint64_t from,
                       const std::string& top, WaitLimit timeout, ChangelogTouched& touched,
                       std::string& why) {
  static const char* const kRecordAttrs[] = {"changeNumber",   "changeType",  "targetDn",
                                             "targetUniqueId", "newSuperior", nullptr};
  SearchRequest request = SearchRequest::Names(now.base, LDAP_SCOPE_ONELEVEL,
                                               "(changeNumber>=" + std::to_string(from) + ")");
  request.attrs = kRecordAttrs;
  request.attrsOnly = false;
  SearchStream search(lease.get(), &lease, std::move(request), timeout);
  std::vector<uint64_t> numbers;
  std::set<std::string> ids, movedIn, moved;
  while (true) {
    LDAPMessage* entry = nullptr;
    if (int rc = search.Next(entry); rc != LDAP_SUCCESS) return rc;
    if (entry == nullptr) break;
    // An absent attribute and one with several values both read as empty, so the checks below
    // refuse or ignore them alike.
    auto one = [&](const char* attr) {
      std::vector<std::string> all = Values(lease.get(), entry, attr);
      return all.size() == 1 ? all.front() : std::string();
    };
    uint64_t number = 0;
    if (!Number(one("changeNumber"), number)) {
      why = "the server's change log holds a record without its number";
      return LDAP_SUCCESS;
    }
    if (number > now.last) continue;  // changed since this re-count began: read next time
    // Counted before the subtree is looked at: records about entries elsewhere are needed too, to
    // show that the sequence has no gap.
    numbers.push_back(number);
    const std::string type = FoldCase(one("changeType"));
    const std::string target = NormalDn(one("targetDn"));
    const bool inside = DnWithin(target, top);
    bool arrives = false;
    if (type == "modrdn") {
      std::string superior = one("newSuperior");
      // Only a move to a new superior can bring an entry in from outside; a plain rename leaves it
      // under its old parent.
      arrives = !inside && !superior.empty() && DnWithin(NormalDn(superior), top);
    }
    if (!inside && !arrives) {
      // Here the target is above the top: renaming ou=b,dc=x changes the DN of a counted
      // ou=a,ou=b,dc=x as well.
      if ((type == "modrdn" || type == "delete") && DnWithin(top, target)) {
        why = "the counted container itself was renamed, moved or deleted since the last count";
        return LDAP_SUCCESS;
      }
      continue;
    }
    if (target == top && (type == "modrdn" || type == "delete")) {
      why = "the counted container itself was renamed, moved or deleted since the last count";
      return LDAP_SUCCESS;
    }
    std::string id = one("targetUniqueId");
    if (id.empty()) {
      why = "the server's change log does not name the entries it changed (no targetUniqueId)";
      return LDAP_SUCCESS;
    }
    // A set, so an entry modified five times is looked up once. An arriving entry lands in all
    // three sets.
    ids.insert(id);
    if (arrives) movedIn.insert(id);
    if (type == "delete" || type == "modrdn") moved.insert(id);
  }
  // Every record since the last count must have been read: one that the login may not see, or
  // that the log lost, could be a deletion.
  std::sort(numbers.begin(), numbers.end());
  // Duplicates would hide a gap: 5, 6, 6, 8 are four values for the range 5 to 8, though 7 is
  // missing.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // From 101 to 105 takes five distinct numbers, the smallest 101; as none exceeds `now.last`,
  // that proves each one was read. With `from` just past `now.last` there is nothing to prove.
  if (now.last >= from &&
      (numbers.size() != now.last - from + 1 || (!numbers.empty() && numbers.front() != from))) {
    why = "the server's change log since the last count could not be read whole";
    return LDAP_SUCCESS;
  }
  // Filled only once the whole range is proved; on the earlier returns `touched` is as the caller
  // passed it.
  touched.ids.assign(ids.begin(), ids.end());
  touched.movedIn.assign(movedIn.begin(), movedIn.end());
  touched.moved.assign(moved.begin(), moved.end());
  return LDAP_SUCCESS;
}

int LookUpEntries(LdapLease& lease, const std::string& dn, const std::vector<std::string>& ids,
                  WaitLimit timeout, std::vector<FeedChange>& changes, std::string& why) {
  // 250 identities make searches of 100, 100 and 50, and no identities make none. `why` must be
  // empty on entry, or nothing is searched. An identity that is not found gives neither a change
  // nor an error, so the caller has to compare.
  for (size_t at = 0; at < ids.size() && why.empty(); at += kLookUpBatch) {
    std::string filter = "(|";
    for (size_t i = at; i < std::min(ids.size(), at + kLookUpBatch); ++i) {
      std::string value;
      if (!Escaped(ids[i], value)) {
        why = "an identity in the server's change log could not be searched for";
        return LDAP_SUCCESS;
      }
      filter += "(nsUniqueId=" + value + ")";
    }
    filter += ")";
    SearchRequest request = SubtreeRequest(dn, false, true);
    request.filter = std::move(filter);
    if (int rc = ReadEntries(lease, std::move(request), timeout, changes, why);
        rc != LDAP_SUCCESS) {
      return rc;
    }
  }
  return LDAP_SUCCESS;
}

int ReadAllBelow(LdapLease& lease, const std::string& dn, WaitLimit timeout,
                 std::vector<FeedChange>& changes, std::string& why) {
  return ReadEntries(lease, SubtreeRequest(dn, true, true), timeout, changes, why);
}

std::vector<EntryIdentity> HeldByGone(const SubtreeTally& base,
                                      const std::vector<EntryIdentity>& gone,
                                      const std::vector<EntryIdentity>& present) {
  std::set<EntryIdentity> goneSet(gone.begin(), gone.end());
  std::set<EntryIdentity> presentSet(present.begin(), present.end());
  // Each container's entry: the one of its parent with its name.
  std::map<std::pair<uint32_t, std::string_view>, const TallyEntry*> named;
  // The keys are views into `base.entryNames`, so nothing is copied. If two entries of a container
  // share a name, the first one is kept.
  for (const TallyEntry& e : base.entries) {
    named.emplace(
        std::make_pair(e.container, std::string_view(base.entryNames).substr(e.nameAt, e.nameSize)),
        &e);
  }
  std::vector<bool> left(base.nodes.size(), false);
  // One pass is enough because a parent's index is lower than its child's, so its flag is final by
  // then; a node that breaks this order is skipped. Node 0 has no parent to come from and never
  // counts as left.
  for (size_t i = 1; i < base.nodes.size(); ++i) {
    const TallyNode& node = base.nodes[i];
    if (node.parent < 0 || static_cast<size_t>(node.parent) >= i) continue;
    auto it = named.find({static_cast<uint32_t>(node.parent), std::string_view(node.name)});
    if (it == named.end()) continue;
    const EntryIdentity& id = it->second->id;
    // If ou=a is gone, ou=b below it left too, unless ou=b is in `present`; then the chain stops
    // there and what ou=b holds is not reported.
    left[i] = goneSet.count(id) != 0 ||
              (left[static_cast<size_t>(node.parent)] && presentSet.count(id) == 0);
  }
  std::vector<EntryIdentity> held;
  for (const TallyEntry& e : base.entries) {
    // Entries already in `gone` are left out, so the result holds only those the caller did not
    // know of. A container's own entry is reported as well when its parent left.
    if (e.container < left.size() && left[e.container] && goneSet.count(e.id) == 0 &&
        presentSet.count(e.id) == 0) {
      held.push_back(e.id);
    }
  }
  return held;
}

}  // namespace qm
