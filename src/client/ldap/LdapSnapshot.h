// The subtree snapshot: every container of one subtree, the number of entries directly below
// each and their classes, from one subtree search that asks only for the classes. A subtree count
// lists every container of a subtree and counts each; one search answers all of it. What it keeps
// grows with the containers, not with the entries. Nothing depends on the order in which the
// server returns the entries or on how it spells their DNs, and nothing it could not read is
// passed over in silence: the container it belongs to says so.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ClientStatus.h"
#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapReferrals.h"
#include "LdapSearch.h"
#include "LdapWait.h"
#include "SubtreeTally.h"
#include "TreeBackend.h"

namespace qm {

class LdapLease;

struct Snapshot {
  std::string top;  // normal DN of the subtree's top
  struct Node {
    uint32_t count = 0;                   // entries directly below
    std::vector<EntryRecord> containers;  // the containers among them, named by their RDN
    // Entries directly below by class: an index into `classes`, and how many.
    std::vector<std::pair<uint32_t, uint32_t>> byClass;
    // kOk, or why what lies directly below could not all be read: its listing and its count say
    // so, and so does every total that includes it.
    DirStatus status = kOk;
    // Entries directly below that match a named count: an index into `counts`, and how many.
    std::vector<std::pair<uint32_t, uint32_t>> byCount;
    // Only when entries are kept: each one directly below, its RDN in the snapshot's entryNames.
    std::vector<TallyEntry> entries;
  };
  std::unordered_map<std::string, Node> nodes;           // by normal DN of the parent
  std::unordered_map<std::string, EntryRecord> records;  // containers and the top, by normal DN
  std::vector<std::string> classes;
  // The named counts asked for, each with whether its searches were answered whole.
  std::vector<CountColumn> counts;
  // Whether the entries were kept, and all of them.
  bool hasEntries = false;
  bool entriesComplete = true;
  std::string entryNames;
  // Parts of the subtree (normal DNs of their tops) that no search could read whole at once:
  // they are listed container by container instead.
  std::vector<std::string> uncovered;
  // Whether a normal DN lies in the subtree and was read into the snapshot.
  bool Covers(const std::string& dn) const;
  // The node of a container in the subtree (one that holds nothing has none).
  const Node* NodeOf(const std::string& normal) const;
};

// The snapshot as a subtree tally; its top node is named `topName`.
void TallyFromSnapshot(const Snapshot& snap, const std::string& topName, SubtreeTally& out);

// Gathers the entries of subtree searches into a snapshot. Entries may come in any order and
// from more than one search (a naming context inside the subtree is searched on its own).
class SnapshotBuilder {
 public:
  explicit SnapshotBuilder(const std::string& topDn);
  // One entry of a search result.
  void Add(const RawEntry& entry);
  // An entry that came but could not be decoded (not even its DN): the whole subtree is
  // incomplete, since where it belongs is unknown.
  void Unreadable(DirStatus status);
  // A part of the subtree that could not be read: the entry of normal DN `parent` is incomplete.
  void Incomplete(const std::string& parent, DirStatus status);
  // A part of the subtree held on another server, behind a reference at `localDn` (raw): a
  // container of the entry above it, whose own entry comes with the part's search if it is
  // followed; `status` says why it is not.
  void Reference(const std::string& localDn, DirStatus status);
  // A part that could not be read, or only in part: every container in it is incomplete.
  void IncompleteBelow(const std::string& normalTop, DirStatus status);
  // The named counts to be tallied beside the entries, each from a search of its own.
  void AskCounts(const std::vector<NamedCount>& counts);
  const std::vector<CountColumn>& Counts() const { return snap_.counts; }
  // An entry (raw DN, as the tree names it) that a named count's search returned: counted below
  // its parent. Only parents within the subtree count, and no more of them than containers are
  // kept.
  void Match(uint32_t count, std::string_view rawDn);
  // A named count's search that failed: the column is incomplete, with the server's reason.
  void CountFailed(uint32_t count, DirStatus status, const std::string& cause);
  // Forgets what a named count has matched so far, for a search asked again in pages.
  void ForgetMatches(uint32_t count);
  // A part to be listed container by container rather than from the snapshot.
  void Uncover(const std::string& normalTop) { snap_.uncovered.push_back(normalTop); }
  // Referral objects that came as entries, where they stand (raw DNs) and the first URL of each,
  // since the last call: parts of the subtree held elsewhere. They are not counted until placed
  // with Reference.
  std::vector<std::pair<std::string, std::string>> TakeReferrals() { return std::move(referrals_); }
  // Whether the top entry itself was seen.
  bool SawTop() const { return sawTop_; }
  // Whether an entry of this DN came in (for the tops of naming contexts inside the subtree,
  // which a server may answer with a reference instead). Only DNs watched before are known.
  void Watch(const std::string& dn) { watched_.emplace(NormalDn(dn), false); }
  bool Saw(const std::string& dn) const;
  // Entries that turned out to hold entries although their class is no container class; their
  // class was not kept (most entries are such leaves) and must be read. Raw DNs, by normal DN.
  const std::unordered_map<std::string, std::string>& Unclassified() const { return orphans_; }
  // Gives such an entry its name as the server spells it and its class, read on their own.
  void Classify(const std::string& normal, const EntryRecord& read);
  Snapshot Finish();
  // At most `most` containers, and as many nodes, are kept (and kMaxClasses classes, and names of
  // kMaxKeptBytes in all): past that the builder is full and takes nothing more; a server could
  // otherwise make it hold without end.
  void Limit(size_t most) { most_ = most; }
  bool Full() const { return full_; }
  static constexpr size_t kMaxClasses = 65536;
  static constexpr size_t kMaxKeptBytes = size_t{384} << 20;
  // Called every few thousand entries below the top with how many have come (a running total).
  void OnProgress(std::function<void(uint64_t)> progress) { progress_ = std::move(progress); }
  // Keeps every entry's identity, RDN and class too (the search then asks for the identity).
  void KeepEntries(bool keep) { snap_.hasEntries = keep; }
  bool KeepsEntries() const { return snap_.hasEntries; }

 private:
  void AddEntry(const RawEntry& entry);
  void AddRecord(const std::string& normal, std::string_view rawDn, const std::string& objectClass);
  void Keep(Snapshot::Node& node, const RawEntry& raw, uint32_t cls);
  uint32_t Intern(const std::string& objectClass);
  static void Tally(Snapshot::Node& node, uint32_t cls, int delta);

  Snapshot snap_;
  bool sawTop_ = false;
  std::vector<std::string> order_;  // records in the order they came, for a stable listing
  std::unordered_map<std::string, bool> watched_;
  std::unordered_map<std::string, uint32_t> classIndex_;
  std::unordered_map<std::string, std::string> orphans_;  // holders not known as containers
  std::unordered_map<std::string, uint32_t> referenced_;  // references whose entry may still come
  std::vector<std::pair<std::string, std::string>> referrals_;  // DN, URL
  std::string lastParent_;   // the parent of the entry before: most come in runs of siblings
  Snapshot::Node* lastNode_ = nullptr;
  std::function<void(uint64_t)> progress_;
  // Per named count, the node of its last match and its parent as the server spelt it. Nodes
  // stay where they are in the map as it grows.
  struct LastMatch {
    Snapshot::Node* node = nullptr;
    std::string rawParent;
    uint32_t* slot(uint32_t count);
  };
  std::vector<LastMatch> lastMatch_;
  uint64_t added_ = 0;
  size_t most_ = SIZE_MAX;
  size_t keptBytes_ = 0;  // an estimate of what the names kept take
  uint64_t entryBytes_ = 0;  // what the entries kept take
  bool full_ = false;
};

// The class a reference stands in for its part with, until the part's own entry says.
inline constexpr const char* kReferralClass = "referral";

// The search a subtree snapshot asks for: every entry below `dn`, with its classes, and with the
// attributes that hold an entry's identity when `entries`.
SearchRequest SubtreeRequest(const std::string& dn, bool paged, bool entries = false);
// What a named count asks of one server: the DNs of the entries below `dn` that match `filter`,
// no attributes ("1.1"), in pages or at once.
SearchRequest CountRequest(const std::string& dn, const std::string& filter, bool paged);

// Searches the subtree under `dn` on `ld` into `builder` (kLdapTooLarge once it is full), in pages or in one search that the
// server sends at once (one round trip instead of one a page, which a distant server makes count).
// Returns an LDAP result code.
// The search continuation references it met are added to `references`.
int SearchSubtree(LDAP* ld, LdapLease* lease, const std::string& dn, WaitLimit timeout,
                  SnapshotBuilder& builder, bool paged, std::vector<std::string>& references);
// Counts the matches of the builder's named count `count` below `dn` on `ld`, in pages, into the
// builder (named as the tree names them, when `part` is a part on another server); a failure marks
// the column (with the server's reason) and is returned as an LDAP result code.
int CountSubtree(LDAP* ld, LdapLease* lease, const std::string& dn, WaitLimit timeout,
                 SnapshotBuilder& builder, uint32_t count, const ReferralPart* part);
// Whether a server refused to send a search at once, where pages may still do.
bool RefusedWhole(int rc);

}  // namespace qm
