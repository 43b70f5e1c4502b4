// The subtree tally: what a report of one container's subtree is made of, per container its name,
// the entries directly in it by class and whether it could be read whole, gathered by one subtree
// search where the backend can. Its size grows with containers times classes, not with entries,
// unless it is asked to keep each entry's identity too (TallyRequest::entries).
// The report reaches it through SubtreeReporter, an interface of its own beside the handle calls.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ClientStatus.h"
#include "DirClient.h"
#include "DirNames.h"

namespace qm {

// A filter whose matches a tally counts per container, named for its column.
struct NamedCount {
  std::string name;
  std::string filter;
};

struct TallyNode {
  std::string name;     // the RDN below its parent; the top: its full dotted name
  int32_t parent = -1;  // index of the parent node; -1 for the top
  uint32_t objects = 0;  // entries directly in it, as its listing and its count show them
  // Those entries by class (the class its listing shows): an index into the tally's classes and
  // how many.
  std::vector<std::pair<uint32_t, uint32_t>> byClass;
  // kOk, or why what lies directly in it could not all be read.
  DirStatus status = kOk;
  // Entries directly in it that match a named count: an index into the tally's counts and how
  // many. Only counts that match anything here are kept.
  std::vector<std::pair<uint32_t, uint32_t>> byCount;
};

// One named count's column of a tally: what it asked and whether it could be counted whole.
struct CountColumn {
  std::string name;
  std::string filter;
  DirStatus status = kOk;  // kOk, or why the column is not whole (a refused filter, a limit)
  std::string cause;       // the server's reason, when it gave one
};

// An entry's identity, as its server keeps it across renames and moves: entryUUID (RFC 4530),
// objectGUID (Active Directory) or nsUniqueId (389 DS), all 128 bits. An identity of another form,
// or one made from a DN where a tree keeps none, is folded into 128 bits (IdentityFrom).
struct EntryIdentity {
  std::array<uint8_t, 16> bytes{};
  auto operator<=>(const EntryIdentity&) const = default;
};

// The identity for a value of one of those attributes: objectGUID's 16 bytes as they come, a
// UUID's text (any case, with or without its dashes) as its 16 bytes, anything else hashed.
EntryIdentity IdentityFrom(std::string_view value);
// The identity of an entry whose tree keeps none (an LDIF without entryUUID, a server without an
// identity attribute): made from its full dotted name, letter case folded, so it is stable as
// long as the name is, and a move or a rename shows as a removal and an addition.
EntryIdentity IdentityFromName(std::string_view dottedName);
// Its standard text: 8-4-4-4-12 lower-case hex digits of the bytes in order.
std::string IdentityText(const EntryIdentity& id);

// One entry kept by a tally that was asked for entries. Its RDN lies in the tally's entryNames,
// so a million entries cost a few tens of megabytes.
struct TallyEntry {
  EntryIdentity id;
  uint32_t container = 0;  // the node (in a report: the row) it lies directly in
  uint32_t cls = 0;        // an index into the classes
  uint32_t nameAt = 0;     // its RDN: entryNames.substr(nameAt, nameSize)
  uint32_t nameSize = 0;
};

struct SubtreeTally {
  std::vector<std::string> classes;
  std::vector<CountColumn> counts;  // the named counts asked for, in the order asked
  std::vector<TallyNode> nodes;  // a parent before its children; nodes[0] is the top
  // The most containers a tally keeps: a server that makes them up without end would otherwise
  // take all memory. Whoever fills the tally stops at it and marks what it left out kErrTooLarge.
  uint32_t maxNodes = UINT32_MAX;
  // Long names fill memory before many containers do: their bytes are bounded too.
  static constexpr uint64_t kMaxNameBytes = uint64_t{256} << 20;
  uint64_t nameBytes = 0;
  bool Full() const { return nodes.size() >= maxNodes || nameBytes >= kMaxNameBytes; }

  // Only when entries were asked for: each one counted, with its identity. Bounded like the nodes;
  // an entry past the bound is counted but not kept, and entriesComplete turns false.
  bool hasEntries = false;
  bool entriesComplete = true;
  std::vector<TallyEntry> entries;
  std::string entryNames;
  static constexpr uint64_t kMaxEntryBytes = uint64_t{1} << 30;

  // A base of a re-count whose entries were left in the history rather than read (findEntries
  // set, `entries` empty): per node the identity and class of the node's own entry, where the
  // count saw one (the parent's entry of the node's name), and a look-up of the entries of given
  // identities, so that a re-count reads only those its feed names. findEntries takes identities
  // in ascending order and gives those the base holds, with their containers and classes; false
  // when the history could not be read.
  struct NodeEntry {
    EntryIdentity id;
    uint32_t cls = 0;
    bool known = false;
  };
  std::vector<NodeEntry> nodeEntries;
  std::function<bool(const std::vector<EntryIdentity>&, std::vector<TallyEntry>&)> findEntries;
  // For a feed that must look through all of them: the same base read whole into `whole`, with
  // its entries; false when the history could not be read.
  std::function<bool(SubtreeTally& whole)> readWhole;
  bool EntriesElsewhere() const { return static_cast<bool>(findEntries); }

  // Where a later re-count may start reading only what changed: the backend's own words for the
  // state its server's change feed was in when this tally was read (empty: it offers none here).
  std::string feedState;
  // How it was counted: from what changed since a base (TallyRequest::since), or in full; and
  // when a re-count was asked for but counted in full, why.
  bool incremental = false;
  std::string fullReason;

  uint32_t AddNode(int32_t parent, std::string name);
  // Counts `count` entries of class `objectClass` directly in node `node`.
  void Count(uint32_t node, const std::string& objectClass, uint32_t count = 1);
  // Counts one entry as Count does and, when entries are kept, keeps it with its RDN.
  void CountEntry(uint32_t node, const std::string& objectClass, const EntryIdentity& id,
                  std::string_view rdn);
  // Keeps an entry counted otherwise (by Count), when entries are kept.
  void KeepEntry(uint32_t node, const std::string& objectClass, const EntryIdentity& id,
                 std::string_view rdn);
  // Marks a node as not read whole; its first cause stays.
  void Incomplete(uint32_t node, DirStatus status);
  // Opens a column for each named count asked for (none counted yet).
  void AskCounts(const std::vector<NamedCount>& asked);
  // Counts `n` entries directly in node `node` that match the named count `count`.
  void Match(uint32_t node, uint32_t count, uint32_t n = 1);
  // Marks a named count's column as not counted whole; its first cause stays.
  void CountIncomplete(uint32_t count, DirStatus status, const std::string& cause = {});
  // Appends `part` as the subtree below node `parent` (its top becomes a child named `name`);
  // its named counts go into the columns of the same name, and its columns' failures with them.
  void Graft(uint32_t parent, const std::string& name, const SubtreeTally& part);
  // Entries counted so far, at any depth.
  uint64_t Objects() const;

 private:
  uint32_t ClassIndex(const std::string& objectClass);
  std::unordered_map<std::string, uint32_t> classIndex_;
};

// What a tally is asked to gather beside the entries by class. A default request asks nothing
// more, and costs nothing more.
struct TallyRequest {
  std::vector<NamedCount> counts;  // each evaluated by the server, tallied per container
  bool entries = false;            // keep each entry's identity, name, class and container
  // Keep them (as `entries`) only where the server's change feed can make them the base of a
  // re-count: elsewhere they would cost memory in proportion to the entries for nothing.
  bool entriesForFeed = false;
  // The tally of the last count, with its entries and feedState: read only what changed since,
  // where the server's change feed can prove it, else count in full and say why (fullReason).
  // A re-count that succeeds takes the base's entries into its own tally (the base is left
  // without them): a million entries are not held twice.
  SubtreeTally* since = nullptr;
  // Set where `since` is still being read (from the history, while the server prepares its
  // answer): until this returns, `since` holds only its feedState, hasEntries and
  // entriesComplete; true once it is whole, false when it could not be read, and then nothing of
  // it is used. Empty: `since` is whole already.
  std::function<bool()> awaitSince;
};

// Called now and then while a tally runs with the number of entries counted so far.
using TallyProgress = std::function<void(uint64_t objects)>;

// What the report asks of the client. The status says whether there is a tally at all: a top that
// cannot be read fails, and `out` is then empty; a stop (the client's stop token) gives
// kErrCancelled with what was counted until then, every container not finished marked so. Parts
// that could not be read otherwise are marked in their nodes, and the call succeeds.
class SubtreeReporter {
 public:
  virtual ~SubtreeReporter() = default;
  virtual DirStatus TallySubtree(DirContext ctx, const char* name, const TallyRequest& request,
                                 const TallyProgress& progress, SubtreeTally& out) = 0;
  // A guess at how many entries lie below `name`, cheap to make, from the counts a server keeps
  // per entry; to be shown marked as a guess while the tally reads the exact figure, and never in
  // its place. kErrNotSupported where the directory keeps no such count.
  virtual DirStatus EstimateSubtree(DirContext ctx, const char* name, uint64_t& estimate) {
    (void)ctx;
    (void)name;
    estimate = 0;
    return kErrNotSupported;
  }
};

}  // namespace qm
