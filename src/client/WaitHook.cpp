// The client's waiting hook, and blocking calls run beside it.
#include "WaitHook.h"

#include <future>
#include <utility>

namespace qm {

namespace {
std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void SetWaitHook(std::function<void()> hook) {
  Hook() = std::move(hook);
}

bool HasWaitHook() {
  return static_cast<bool>(Hook());
}

void CallWaitHook() {
  if (Hook()) Hook()();
}

int RunWaiting(const std::function<int()>& operation) {
  if (!HasWaitHook()) return operation();
  std::future<int> done = std::async(std::launch::async, operation);
  while (done.wait_for(kWaitSlice) != std::future_status::ready) CallWaitHook();
  return done.get();
}

}  // namespace qm
