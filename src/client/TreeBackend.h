// What the workstation client needs of one directory tree: look entries up, read their
// information, list the entries below one, and tell who is logged in. The memory backend (LDIF)
// and the LDAP backend implement it; contexts, buffers and batches live in WorkstationClient.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ClientHooks.h"
#include "ClientStatus.h"
#include "Credentials.h"
#include "DirNames.h"
#include "SubtreeFinder.h"
#include "SubtreeTally.h"

namespace qm {

struct EntryRecord {
  std::string name;         // RDN relative to the listed container, or full dotted name
  std::string objectClass;  // structural class
  uint32_t flags = 0;       // kEntryFlagContainer
  uint32_t childCount = 0;
  // The value of its identity attribute (entryUUID, objectGUID or nsUniqueId), where the listing
  // was asked for it and the tree keeps one; else empty.
  std::string identity;
};

// An open listing of one container. Owned by the iteration that opened it; destroying it ends the
// listing on the server.
class ListCursor {
 public:
  virtual ~ListCursor() = default;
  // The next entry, or `end` = true when the listing is complete. A failure status ends it.
  virtual DirStatus Next(EntryRecord& entry, bool& end) = 0;
};

class TreeBackend;

// The tally of the subtree under `top` from the backend's listings, container by container: what
// any backend can do. `out` receives the top as node 0 named by its dotted path.
DirStatus WalkTally(TreeBackend& backend, const RdnPath& top, const TallyRequest& request,
                    const TallyProgress& progress, SubtreeTally& out);

// One tree's session: what the client asks of the tree, with the hooks the program lent the
// client (its waits, prompt and keyring), which must outlive it.
class TreeBackend {
 public:
  explicit TreeBackend(const ClientHooks& hooks) : hooks_(hooks) {}
  virtual ~TreeBackend() = default;
  TreeBackend(const TreeBackend&) = delete;
  TreeBackend& operator=(const TreeBackend&) = delete;
  const ClientHooks& Hooks() const { return hooks_; }

  // Called at every switch of a context to this tree; connects and binds when not connected yet.
  // On failure `detail` may say more than the status (the server's reason; never a password).
  virtual DirStatus Connect(std::string& detail) = 0;
  virtual DirStatus Exists(const RdnPath& path) = 0;
  // Information on one entry; `entry.name` receives its full dotted name.
  virtual DirStatus ReadInfo(const RdnPath& path, EntryRecord& entry) = 0;
  virtual DirStatus OpenList(const RdnPath& path, bool containersOnly,
                             std::unique_ptr<ListCursor>& cursor) = 0;
  virtual DirStatus WhoAmI(std::string& user) = 0;
  // The configured default name context, else the first top entry; dotted.
  virtual DirStatus DefaultNameContext(std::string& name) = 0;
  // The tally of the subtree under `path` (see SubtreeReporter); by default walked listing by
  // listing.
  virtual DirStatus Tally(const RdnPath& path, const TallyRequest& request,
                          const TallyProgress& progress, SubtreeTally& out) {
    return WalkTally(*this, path, request, progress, out);
  }
  // A guess at the entries below `path` (see SubtreeReporter::EstimateSubtree); by default none.
  virtual DirStatus Estimate(const RdnPath& path, uint64_t& estimate) {
    (void)path;
    estimate = 0;
    return kErrNotSupported;
  }

  // The entries below `path` (not `path` itself) that `text` names (SubtreeFinder), handed to
  // `found` as they arrive; kErrNotSupported by a tree that cannot search.
  virtual DirStatus Find(const RdnPath& path, std::string_view text, const FindLimits& limits,
                         const FoundSink& found, FindOutcome& outcome) {
    (void)path, (void)text, (void)limits, (void)found, (void)outcome;
    return kErrNotSupported;
  }
  // A password the user has just given for this tree (in the connection dialog), for its next
  // login instead of asking again; a wrong one is asked for as any other. Ignored by a tree that
  // logs in without one.
  virtual void OfferPassword(Secret password) { password.Wipe(); }
  // The server the tree is connected to (a URL), for the user; empty for a file.
  virtual std::string Server() { return {}; }
  // What more there is to say of a failure on `path` (a reference that was not followed: its URL
  // and how to allow it); empty when nothing.
  virtual std::string Detail(const RdnPath& path) {
    (void)path;
    return {};
  }

 private:
  const ClientHooks& hooks_;
};

}  // namespace qm
