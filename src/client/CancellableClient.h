// A client wrapper that can be cancelled: from then on every call fails with kErrCancelled, so
// that a listing or a walk under way ends at its next call, and its stop token (the one the
// program lent the client's waits, ClientHooks) ends a wait under way within a wait slice. An operation may also have a deadline (the tree's `deadline`): past it every call fails
// with kErrDeadline and every wait ends the same way. Calls that release a context or a buffer
// still go through, so nothing leaks, and so does reading the last error's text.
#pragma once

#include "DirClient.h"
#include "SubtreeFinder.h"
#include "SubtreeTally.h"
#include "WaitHook.h"

namespace qm {

class CancellableClient : public DirClient, public SubtreeReporter, public SubtreeFinder {
 public:
  // With a token of its own, or with the one the program lent the real client.
  explicit CancellableClient(DirClient& real) : real_(real), stop_(own_) {}
  CancellableClient(DirClient& real, StopToken& stop) : real_(real), stop_(stop) {}
  CancellableClient(const CancellableClient&) = delete;
  CancellableClient& operator=(const CancellableClient&) = delete;

  void Cancel() {
    cancelled_ = true;
    stop_.Request();
  }
  void Resume() {
    cancelled_ = false;
    stop_.Clear();
  }
  bool Cancelled() const { return cancelled_; }
  // An operation on `ctx`'s tree starts now: it ends at the tree's deadline, if it has one.
  void StartOperation(DirContext ctx) { stop_.StartOperation(real_.DeadlineSeconds(ctx)); }
  void EndOperation() { stop_.EndOperation(); }
  const StopToken& Token() const { return stop_; }

  DirStatus ClientInit(void* r1, void* r2) override {
    return Blocked() != kOk ? Blocked() : real_.ClientInit(r1, r2);
  }
  DirStatus ConnGetPrimaryRef(ConnRef& ref) override {
    return Blocked() != kOk ? Blocked() : real_.ConnGetPrimaryRef(ref);
  }
  DirStatus ConnOpenByRef(ConnRef ref, uint32_t mode, uint32_t flags, ConnHandle& handle) override {
    return Blocked() != kOk ? Blocked() : real_.ConnOpenByRef(ref, mode, flags, handle);
  }
  DirStatus ConnScanRefs(uint32_t& position, ConnRef& ref) override {
    return Blocked() != kOk ? Blocked() : real_.ConnScanRefs(position, ref);
  }
  DirStatus ConnGetRefInfo(ConnRef ref, uint32_t item, uint32_t length, char* out) override {
    return Blocked() != kOk ? Blocked() : real_.ConnGetRefInfo(ref, item, length, out);
  }
  DirStatus DirCreateContext(DirContext& ctx) override {
    return Blocked() != kOk ? Blocked() : real_.DirCreateContext(ctx);
  }
  DirContext DirDuplicateContext(DirContext ctx) override {
    return Blocked() != kOk ? 0 : real_.DirDuplicateContext(ctx);
  }
  DirStatus DirFreeContext(DirContext ctx) override { return real_.DirFreeContext(ctx); }
  DirStatus DirGetContext(DirContext ctx, uint32_t key, void* value) override {
    return Blocked() != kOk ? Blocked() : real_.DirGetContext(ctx, key, value);
  }
  DirStatus DirSetContext(DirContext ctx, uint32_t key, const void* value) override {
    return Blocked() != kOk ? Blocked() : real_.DirSetContext(ctx, key, value);
  }
  DirStatus DirGetDefaultNameContext(DirContext ctx, uint32_t size, char* out) override {
    return Blocked() != kOk ? Blocked() : real_.DirGetDefaultNameContext(ctx, size, out);
  }
  DirStatus DirWhoAmI(DirContext ctx, char* out) override {
    return Blocked() != kOk ? Blocked() : real_.DirWhoAmI(ctx, out);
  }
  DirStatus DirAllocBuf(uint32_t size, DirBuffer& buf) override {
    return Blocked() != kOk ? Blocked() : real_.DirAllocBuf(size, buf);
  }
  DirStatus DirFreeBuf(DirBuffer buf) override { return real_.DirFreeBuf(buf); }
  DirStatus DirList(DirContext ctx, const char* name, int32_t& it, DirBuffer buf) override {
    return Blocked() != kOk ? Blocked() : real_.DirList(ctx, name, it, buf);
  }
  DirStatus DirListContainers(DirContext ctx, const char* name, int32_t& it,
                              DirBuffer buf) override {
    return Blocked() != kOk ? Blocked() : real_.DirListContainers(ctx, name, it, buf);
  }
  DirStatus DirGetObjectCount(DirContext ctx, DirBuffer buf, int32_t& count) override {
    return Blocked() != kOk ? Blocked() : real_.DirGetObjectCount(ctx, buf, count);
  }
  DirStatus DirGetObjectName(DirContext ctx, DirBuffer buf, char* name, uint32_t& attrCount,
                             TEntryInfo& info) override {
    return Blocked() != kOk ? Blocked() : real_.DirGetObjectName(ctx, buf, name, attrCount, info);
  }
  DirStatus DirReadObjectInfo(DirContext ctx, const char* name, char* distName,
                              TEntryInfo& info) override {
    return Blocked() != kOk ? Blocked() : real_.DirReadObjectInfo(ctx, name, distName, info);
  }
  std::string DirLastErrorText() override { return real_.DirLastErrorText(); }
  int DeadlineSeconds(DirContext ctx) override { return real_.DeadlineSeconds(ctx); }
  SubtreeReporter* Reporter() override { return real_.Reporter() != nullptr ? this : nullptr; }
  DirStatus TallySubtree(DirContext ctx, const char* name, const TallyRequest& request,
                         const TallyProgress& progress, SubtreeTally& out) override {
    out = SubtreeTally();
    return Blocked() != kOk ? Blocked()
                            : real_.Reporter()->TallySubtree(ctx, name, request, progress, out);
  }
  DirStatus EstimateSubtree(DirContext ctx, const char* name, uint64_t& estimate) override {
    estimate = 0;
    return Blocked() != kOk ? Blocked() : real_.Reporter()->EstimateSubtree(ctx, name, estimate);
  }

  SubtreeFinder* Finder() override { return real_.Finder() != nullptr ? this : nullptr; }
  DirStatus FindInSubtree(DirContext ctx, const char* name, std::string_view text,
                          const FindLimits& limits, const FoundSink& found,
                          FindOutcome& outcome) override {
    outcome = FindOutcome();
    if (Blocked() != kOk) return Blocked();
    return real_.Finder()->FindInSubtree(ctx, name, text, limits, found, outcome);
  }

 private:
  DirStatus Blocked() const {
    return cancelled_ ? kErrCancelled : stop_.DeadlineReached() ? kErrDeadline : kOk;
  }

  DirClient& real_;
  bool cancelled_ = false;
  StopToken own_;
  StopToken& stop_;
};

}  // namespace qm
