/*
 * Passes directory calls on to a real client and lets a test break chosen ones. Most overrides
 * wrap the real call in a lambda and give it to Run, which has Enter count the call, run the hook
 * and look for an armed fault. The two list operations share ListCall, which can also answer with
 * an empty batch that DirGetObjectCount later reports as zero objects. Open contexts and buffers
 * are recorded inside the lambdas, from the real client's own status, so they show what is really
 * open even when the caller was told otherwise.
 */
#include "FaultInjectingClient.h"

#include <cstring>

namespace qm {

// Faults add up and stay armed until ClearFaults, which leaves the call counts alone. To fail the
// next call of an operation already in use, pass Calls(op) + 1.
void FaultInjectingClient::FailOn(DirOp op, int k, DirStatus status, Mode mode) {
  faults_.emplace(op, Fault{k, status, mode});
}

// Includes calls that were made to fail. An operation never called has no entry and gives 0.
int FaultInjectingClient::Calls(DirOp op) const {
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FaultInjectingClient::TotalCalls() const {
  int total = 0;
  for (const auto& [op, n] : calls_) total += n;
  return total;
}

// Finds only operations that write to the log, in call order. List and read calls are logged with
// key 0, which is why the default key finds them.
std::vector<std::string> FaultInjectingClient::Texts(DirOp op, uint32_t key) const {
  std::vector<std::string> out;
  for (const Call& c : log_) {
    if (c.op == op && c.key == key) out.push_back(c.text);
  }
  return out;
}

bool FaultInjectingClient::Enter(DirOp op, const Fault*& fault) {
  int n = ++calls_[op];
  // Runs after the count and before the search for a fault, so a hook can still arm a fault for
  // the very call it was told about.
  if (onCall_) onCall_(op, n);
  auto [first, last] = faults_.equal_range(op);
  // Equal keys keep the order they were armed in, and the first match wins. With k = 2 armed
  // before k = 0, call 2 gets the first fault and every other call the second.
  for (auto it = first; it != last; ++it) {
    if (it->second.k == 0 || it->second.k == n) {
      // Points into the multimap, where arming more faults does not move it. It holds until that
      // fault is cleared.
      fault = &it->second;
      return true;
    }
  }
  fault = nullptr;
  return false;
}

template <typename F>
DirStatus FaultInjectingClient::Run(DirOp op, F&& forward) {
  const Fault* fault = nullptr;
  if (!Enter(op, fault)) return forward();
  // The real call takes full effect and only its status is dropped. A context created this way
  // still counts as open although the caller sees a failure.
  if (fault->mode == Mode::kAfterForward) forward();
  return fault->status;
}

DirStatus FaultInjectingClient::ClientInit(void* r1, void* r2) {
  return Run(DirOp::kClientInit, [&] { return real_.ClientInit(r1, r2); });
}

DirStatus FaultInjectingClient::ConnGetPrimaryRef(ConnRef& ref) {
  return Run(DirOp::kConnGetPrimaryRef, [&] { return real_.ConnGetPrimaryRef(ref); });
}

DirStatus FaultInjectingClient::ConnOpenByRef(ConnRef ref, uint32_t mode, uint32_t flags,
                                              ConnHandle& handle) {
  return Run(DirOp::kConnOpenByRef, [&] { return real_.ConnOpenByRef(ref, mode, flags, handle); });
}

DirStatus FaultInjectingClient::ConnScanRefs(uint32_t& position, ConnRef& ref) {
  return Run(DirOp::kConnScanRefs, [&] { return real_.ConnScanRefs(position, ref); });
}

DirStatus FaultInjectingClient::ConnGetRefInfo(ConnRef ref, uint32_t item, uint32_t length,
                                               char* out) {
  return Run(DirOp::kConnGetRefInfo, [&] { return real_.ConnGetRefInfo(ref, item, length, out); });
}

DirStatus FaultInjectingClient::DirCreateContext(DirContext& ctx) {
  return Run(DirOp::kDirCreateContext, [&] {
    DirStatus s = real_.DirCreateContext(ctx);
    if (s == kOk) contexts_.insert(ctx);
    return s;
  });
}

DirContext FaultInjectingClient::DirDuplicateContext(DirContext ctx) {
  // The call has no status: an armed fault makes it return no context at all.
  const Fault* fault = nullptr;
  // Only whether a fault matched counts here, not its mode: the real client is not called, so no
  // context is opened.
  if (Enter(DirOp::kDirDuplicateContext, fault)) return 0;
  DirContext result = real_.DirDuplicateContext(ctx);
  if (result != 0) contexts_.insert(result);
  return result;
}

DirStatus FaultInjectingClient::DirFreeContext(DirContext ctx) {
  return Run(DirOp::kDirFreeContext, [&] {
    DirStatus s = real_.DirFreeContext(ctx);
    // Erased only when the real client freed it. If a fault took the call's place, the context is
    // still open and stays counted.
    if (s == kOk) contexts_.erase(ctx);
    return s;
  });
}

DirStatus FaultInjectingClient::DirGetContext(DirContext ctx, uint32_t key, void* value) {
  // Logged before Run, so calls that are made to fail appear in the log too. The value is an
  // output and has no text yet.
  log_.push_back({DirOp::kDirGetContext, key, {}});
  return Run(DirOp::kDirGetContext, [&] { return real_.DirGetContext(ctx, key, value); });
}

DirStatus FaultInjectingClient::DirSetContext(DirContext ctx, uint32_t key, const void* value) {
  std::string text;
  // The key decides what value points to: text for the name context and the tree name, a 32-bit
  // number for the flags and the setting. Other keys are logged with empty text, since their
  // layout is not known here.
  if (value != nullptr && (key == kCtxNameContext || key == kCtxTreeName)) {
    text = static_cast<const char*>(value);
  } else if (value != nullptr && (key == kCtxFlags || key == kCtxSetting)) {
    uint32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    text = std::to_string(v);
  }
  log_.push_back({DirOp::kDirSetContext, key, text});
  return Run(DirOp::kDirSetContext, [&] { return real_.DirSetContext(ctx, key, value); });
}

DirStatus FaultInjectingClient::DirGetDefaultNameContext(DirContext ctx, uint32_t size, char* out) {
  return Run(DirOp::kDirGetDefaultNameContext,
             [&] { return real_.DirGetDefaultNameContext(ctx, size, out); });
}

DirStatus FaultInjectingClient::DirWhoAmI(DirContext ctx, char* out) {
  return Run(DirOp::kDirWhoAmI, [&] { return real_.DirWhoAmI(ctx, out); });
}

DirStatus FaultInjectingClient::DirAllocBuf(uint32_t size, DirBuffer& buf) {
  return Run(DirOp::kDirAllocBuf, [&] {
    DirStatus s = real_.DirAllocBuf(size, buf);
    if (s == kOk) buffers_.insert(buf);
    return s;
  });
}

DirStatus FaultInjectingClient::DirFreeBuf(DirBuffer buf) {
  return Run(DirOp::kDirFreeBuf, [&] {
    DirStatus s = real_.DirFreeBuf(buf);
    if (s == kOk) buffers_.erase(buf);
    return s;
  });
}

DirStatus FaultInjectingClient::ListCall(DirOp op, DirContext ctx, const char* name,
                                         int32_t& iterHandle, DirBuffer buf) {
  log_.push_back({op, 0, name != nullptr ? name : ""});
  // The buffer is about to be used for a new batch, so an empty mark from an earlier one must not
  // hide its objects.
  emptied_.erase(buf);
  // This counter runs over both list operations. After one DirList, EmptyBatchOn(2) strikes the
  // first DirListContainers, although that is call 1 of its own operation.
  if (emptyBatches_.count(++listCalls_) != 0) {
    // This way out does not pass through Run, so the call is counted here. Otherwise the k of
    // later faults on this operation would be off by one.
    ++calls_[op];
    emptied_.insert(buf);
    return kOk;
  }
  bool containersOnly = op == DirOp::kDirListContainers;
  return Run(op, [&] {
    return containersOnly ? real_.DirListContainers(ctx, name, iterHandle, buf)
                          : real_.DirList(ctx, name, iterHandle, buf);
  });
}

DirStatus FaultInjectingClient::DirList(DirContext ctx, const char* name, int32_t& iterHandle,
                                        DirBuffer buf) {
  return ListCall(DirOp::kDirList, ctx, name, iterHandle, buf);
}

DirStatus FaultInjectingClient::DirListContainers(DirContext ctx, const char* name,
                                                  int32_t& iterHandle, DirBuffer buf) {
  return ListCall(DirOp::kDirListContainers, ctx, name, iterHandle, buf);
}

DirStatus FaultInjectingClient::DirGetObjectCount(DirContext ctx, DirBuffer buf, int32_t& count) {
  return Run(DirOp::kDirGetObjectCount, [&] {
    // Checked inside the lambda, so a fault armed for this operation still decides the status. The
    // real client is not asked, because the buffer was never filled for this batch.
    if (emptied_.count(buf) != 0) {
      count = 0;
      return DirStatus{kOk};
    }
    return real_.DirGetObjectCount(ctx, buf, count);
  });
}

DirStatus FaultInjectingClient::DirGetObjectName(DirContext ctx, DirBuffer buf, char* name,
                                                 uint32_t& attrCount, TEntryInfo& info) {
  return Run(DirOp::kDirGetObjectName,
             [&] { return real_.DirGetObjectName(ctx, buf, name, attrCount, info); });
}

DirStatus FaultInjectingClient::DirReadObjectInfo(DirContext ctx, const char* name, char* distName,
                                                  TEntryInfo& info) {
  // A null name is logged as empty text, while the real client still gets the null itself.
  log_.push_back({DirOp::kDirReadObjectInfo, 0, name != nullptr ? name : ""});
  return Run(DirOp::kDirReadObjectInfo,
             [&] { return real_.DirReadObjectInfo(ctx, name, distName, info); });
}

}  // namespace qm
