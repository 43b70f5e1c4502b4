// The workstation's directory client (Workstation.h) as it is built: connections from the client
// configuration, contexts, result buffers and iterations over the trees' sessions (memory or
// LDAP). Single-threaded, like the window that uses it. For the client's own tests; the program
// opens it through OpenWorkstation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ClientConfig.h"
#include "ClientHooks.h"
#include "DirClient.h"
#include "SafeText.h"
#include "SubtreeFinder.h"
#include "SubtreeTally.h"
#include "TreeBackend.h"
#include "Workstation.h"

namespace qm {

// Batch accounting: a result buffer holds a header and, per entry, this many bytes; a batch takes
// entries while they fit, and at least one.
constexpr uint32_t kBatchHeaderBytes = 8;
uint32_t BatchEntryBytes(size_t nameLength, size_t classLength);

class WorkstationClient : public Workstation, public SubtreeReporter, public SubtreeFinder {
 public:
  explicit WorkstationClient(ConfigLocation location, ClientHooks hooks = {});
  ~WorkstationClient() override;

  DirStatus ClientInit(void* reserved1, void* reserved2) override;
  DirStatus ConnGetPrimaryRef(ConnRef& ref) override;
  DirStatus ConnOpenByRef(ConnRef ref, uint32_t mode, uint32_t flags, ConnHandle& handle) override;
  DirStatus ConnScanRefs(uint32_t& position, ConnRef& ref) override;
  DirStatus ConnGetRefInfo(ConnRef ref, uint32_t item, uint32_t length, char* out) override;
  DirStatus DirCreateContext(DirContext& ctx) override;
  DirContext DirDuplicateContext(DirContext ctx) override;
  DirStatus DirFreeContext(DirContext ctx) override;
  DirStatus DirGetContext(DirContext ctx, uint32_t key, void* value) override;
  DirStatus DirSetContext(DirContext ctx, uint32_t key, const void* value) override;
  DirStatus DirGetDefaultNameContext(DirContext ctx, uint32_t size, char* out) override;
  DirStatus DirWhoAmI(DirContext ctx, char* out) override;
  DirStatus DirAllocBuf(uint32_t size, DirBuffer& buf) override;
  DirStatus DirFreeBuf(DirBuffer buf) override;
  DirStatus DirList(DirContext ctx, const char* name, int32_t& iterHandle, DirBuffer buf) override;
  DirStatus DirListContainers(DirContext ctx, const char* name, int32_t& iterHandle,
                              DirBuffer buf) override;
  DirStatus DirGetObjectCount(DirContext ctx, DirBuffer buf, int32_t& count) override;
  DirStatus DirGetObjectName(DirContext ctx, DirBuffer buf, char* name, uint32_t& attrCount,
                             TEntryInfo& info) override;
  DirStatus DirReadObjectInfo(DirContext ctx, const char* name, char* distName,
                              TEntryInfo& info) override;
  // Set by a failing ClientInit (the configuration's "file:line: what is wrong") and a failing
  // switch of a context's tree (kCtxTreeName: why the tree cannot be used); each of the two clears
  // it when it starts.
  // Made safe to show: a backend's message may quote what a server said.
  std::string DirLastErrorText() override { return SafeText(lastError_); }

  SubtreeReporter* Reporter() override { return this; }
  // The tree's `deadline`.
  int DeadlineSeconds(DirContext ctx) override;
  // `name` is resolved as the handle calls resolve it, in the context's tree; the top node is
  // named by its full dotted name, "[root]" for the root.
  DirStatus TallySubtree(DirContext ctx, const char* name, const TallyRequest& request,
                         const TallyProgress& progress, SubtreeTally& out) override;
  DirStatus EstimateSubtree(DirContext ctx, const char* name, uint64_t& estimate) override;
  SubtreeFinder* Finder() override { return this; }
  // `name` is resolved as the handle calls resolve it; the names found are the handle calls' own.
  DirStatus FindInSubtree(DirContext ctx, const char* name, std::string_view text,
                          const FindLimits& limits, const FoundSink& found,
                          FindOutcome& outcome) override;
  const ClientConfig& Configuration() const override { return config_; }
  std::string WritableConfigPath() const override;
  bool InUserFile(std::string_view tree) const override;
  DirStatus Reload() override;
  const std::vector<std::string>& Warnings() const override { return warnings_; }
  void OfferPassword(std::string_view tree, Secret password) override;
  const ClientHooks& Hooks() const override { return hooks_; }

 private:
  struct Iteration {
    RdnPath path;  // what it lists, for what the backend can say about a failure
    std::unique_ptr<ListCursor> cursor;
    std::optional<EntryRecord> pending;  // read but did not fit the last batch
  };
  struct Context {
    uint32_t flags = 0;
    uint32_t setting = 0;
    std::string nameContext{kRootName};
    std::string treeName;
    int tree = -1;
    std::map<int32_t, Iteration> iterations;
    // The last listing that ended on this context. A listing may hold what a walk learns (the
    // LDAP backend's subtree snapshot), and a walk lists everything below while its first
    // listing's context lives, so that knowledge lasts until the context is freed or lists again.
    std::unique_ptr<ListCursor> ended;
  };
  struct Buffer {
    uint32_t capacity = 0;
    std::vector<EntryRecord> entries;
    size_t next = 0;
  };

  // Fails only for a configuration that cannot be read or parsed. A tree whose source cannot be
  // loaded is kept, unusable: switching to it fails and says why; `warnings` lists those.
  DirStatus LoadConfiguration(std::string& error, std::vector<std::string>& warnings);
  DirStatus SwitchTree(Context& c, std::string_view text);
  DirStatus ListBatch(DirContext ctx, const char* name, int32_t& iterHandle, DirBuffer buf,
                      bool containersOnly);
  Context* FindContext(DirContext ctx);
  // The backend of a context's tree and the path of `name` seen from its name context.
  DirStatus Resolve(DirContext ctx, const char* name, TreeBackend*& backend, RdnPath& path);
  Buffer* FindBuffer(DirBuffer buf);
  const ConnectionConfig* FindConnection(ConnRef ref) const;
  // The settings of the context's tree; null when it names none.
  const TreeConfig* TreeOf(DirContext ctx);
  uint32_t MaxContainers(DirContext ctx);

  ConfigLocation location_;
  // Before the sessions, which hold them by reference.
  const ClientHooks hooks_;
  bool userFileBeside_ = false;  // on the built-in demo: the user's file is read too
  size_t userTreesFrom_ = 0;     // with userFileBeside_: the first tree of the user's file
  bool initialized_ = false;
  std::string lastError_;
  std::vector<std::string> warnings_;
  ClientConfig config_;
  std::vector<std::unique_ptr<TreeBackend>> backends_;  // per tree of config_
  std::unordered_map<DirContext, Context> contexts_;
  std::unordered_map<DirBuffer, Buffer> buffers_;
  uint32_t nextHandle_ = 1;
  int32_t nextIteration_ = 1;
};

}  // namespace qm
