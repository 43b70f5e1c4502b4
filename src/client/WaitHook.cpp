// The client's waiting hook, the stop token it watches, and blocking calls run beside them.
#include "WaitHook.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qm {

namespace {
std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}
std::atomic<const StopToken*> gStop{nullptr};
}  // namespace

void SetWaitHook(std::function<void()> hook) {
  Hook() = std::move(hook);
}

void CallWaitHook() {
  if (Hook()) Hook()();
}

void SetStopToken(const StopToken* token) {
  gStop.store(token);
}

bool StopRequested() {
  const StopToken* token = gStop.load(std::memory_order_relaxed);
  return token != nullptr && token->Requested();
}

std::chrono::microseconds Deadline::Left() const {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(at_ - Clock::now());
  return left.count() > 0 ? left : std::chrono::microseconds(0);
}

WaitEnd RunBeside(std::function<void()> operation, Deadline deadline,
                  const std::function<bool()>& overdue) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  // Detached: a call stuck on a silent server must not hold the program, nor its exit.
  std::thread([shared, operation = std::move(operation)] {
    operation();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->done = true;
    shared->ended.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (true) {
    if (shared->ended.wait_for(lock, kWaitSlice, [&] { return shared->done; })) {
      return WaitEnd::kDone;
    }
    if (StopRequested()) return WaitEnd::kStopped;
    if (deadline.Passed() || (overdue && overdue())) return WaitEnd::kTimedOut;
    lock.unlock();
    CallWaitHook();
    lock.lock();
  }
}

}  // namespace qm
