// The subtree tally: what a report of one container's subtree is made of, per container its name,
// the entries directly in it by class and whether it could be read whole, gathered by one subtree
// search where the backend can. Its size grows with containers times classes, not with entries.
// The report reaches it through SubtreeReporter, an interface of its own beside the handle calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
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

  uint32_t AddNode(int32_t parent, std::string name);
  // Counts `count` entries of class `objectClass` directly in node `node`.
  void Count(uint32_t node, const std::string& objectClass, uint32_t count = 1);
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
