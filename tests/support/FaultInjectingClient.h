// A client for tests: forwards every call to a real client, makes a chosen operation fail with a
// chosen status on its k-th call, counts calls and the contexts and buffers still open, and logs
// the text arguments that reach the client.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DirClient.h"

namespace qm {

enum class DirOp {
  kClientInit,
  kConnGetPrimaryRef,
  kConnOpenByRef,
  kConnScanRefs,
  kConnGetRefInfo,
  kDirCreateContext,
  kDirDuplicateContext,
  kDirFreeContext,
  kDirGetContext,
  kDirSetContext,
  kDirGetDefaultNameContext,
  kDirWhoAmI,
  kDirAllocBuf,
  kDirFreeBuf,
  kDirList,
  kDirListContainers,
  kDirGetObjectCount,
  kDirGetObjectName,
  kDirReadObjectInfo,
};

class FaultInjectingClient : public DirClient {
 public:
  // How an armed fault acts: fail without calling the real client, or call it and then replace
  // its status (outputs are then the real client's).
  enum class Mode { kInstead, kAfterForward };

  struct Call {
    DirOp op;
    uint32_t key;      // DirSetContext / DirGetContext key, else 0
    std::string text;  // the name or text argument, if any
  };

  explicit FaultInjectingClient(DirClient& real) : real_(real) {}

  // The k-th call (1-based, counted from the start) of `op` returns `status`. k = 0: every call.
  void FailOn(DirOp op, int k, DirStatus status, Mode mode = Mode::kInstead);
  void ClearFaults() {
    faults_.clear();
    emptyBatches_.clear();
  }
  // Runs `hook` at every call, before the call goes on (or fails): with the operation and its
  // number (1-based, counted from the start). Tests slow a call down there, as a distant server
  // would, or act in the middle of an operation. Empty: nothing.
  void OnCall(std::function<void(DirOp op, int k)> hook) { onCall_ = std::move(hook); }
  // The k-th list call (DirList and DirListContainers counted together) succeeds with an empty
  // batch and leaves the iteration handle as it was, as a server may answer mid-listing.
  void EmptyBatchOn(int k) { emptyBatches_.insert(k); }

  int Calls(DirOp op) const;
  int TotalCalls() const;
  const std::vector<Call>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Texts of the logged calls of one operation (and key, for the context calls).
  std::vector<std::string> Texts(DirOp op, uint32_t key = 0) const;

  size_t OpenContexts() const { return contexts_.size(); }
  size_t OpenBuffers() const { return buffers_.size(); }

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
  std::string DirLastErrorText() override { return real_.DirLastErrorText(); }
  SubtreeReporter* Reporter() override { return real_.Reporter(); }
  SubtreeFinder* Finder() override { return real_.Finder(); }
  int DeadlineSeconds(DirContext ctx) override { return real_.DeadlineSeconds(ctx); }

 private:
  struct Fault {
    int k;
    DirStatus status;
    Mode mode;
  };
  // Counts the call; returns true with the fault when this call is to fail.
  bool Enter(DirOp op, const Fault*& fault);
  template <typename F>
  DirStatus Run(DirOp op, F&& forward);

  DirStatus ListCall(DirOp op, DirContext ctx, const char* name, int32_t& iterHandle,
                     DirBuffer buf);

  DirClient& real_;
  std::function<void(DirOp, int)> onCall_;
  std::set<int> emptyBatches_;
  std::set<DirBuffer> emptied_;
  int listCalls_ = 0;
  std::multimap<DirOp, Fault> faults_;
  std::map<DirOp, int> calls_;
  std::vector<Call> log_;
  std::set<DirContext> contexts_;
  std::set<DirBuffer> buffers_;
};

}  // namespace qm
