// Waiting on a server without freezing the program or outliving the user's patience. While the
// client waits, or reads a long answer, it lets the program handle its own events through a pump
// the program lends it (Waits), called every few milliseconds of a wait and between the entries
// of a long search (the pump itself decides how often to do real work). Every wait also watches
// the program's stop token (Esc, closing the window) and a deadline, so a stop takes effect within
// a wait slice wherever the work is, also on a server that has stopped answering. Without a pump
// the client simply blocks, still watching the token. The pump runs on the thread that called the
// client, which must not call the client again from it. A blocking library call that cannot watch
// the token runs beside the wait on a thread its owner keeps and joins (BesideWork), never on one
// left to itself. Nothing here is process-wide: each client holds the Waits it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "ClientStatus.h"

namespace qm {

// How often the pump runs, and the stop token is looked at, during a wait.
inline constexpr std::chrono::milliseconds kWaitSlice{10};

// A request to stop the work under way, set from the program's event handling (or a signal
// handler: setting it is lock-free) and read by every wait of the client. It may also carry the
// deadline of the operation under way: once that has passed, the token reads as stopped too, so
// every wait that watches the token also ends the operation at its deadline.
class StopToken {
 public:
  using Clock = std::chrono::steady_clock;
  void Request() { stop_.store(true, std::memory_order_relaxed); }
  // Withdraws a request; the deadline stays until the operation ends (EndOperation).
  void Clear() { stop_.store(false, std::memory_order_relaxed); }
  bool Requested() const { return stop_.load(std::memory_order_relaxed) || DeadlineReached(); }
  // The operation that starts at `from` may last `seconds` at most (0: as long as it takes).
  void StartOperation(int seconds, Clock::time_point from = Clock::now()) {
    deadline_.store(
        seconds > 0 ? (from + std::chrono::seconds(seconds)).time_since_epoch().count() : 0,
        std::memory_order_relaxed);
  }
  void EndOperation() { deadline_.store(0, std::memory_order_relaxed); }
  // Whether the operation under way has run past its deadline (what ended it, when it ended).
  bool DeadlineReached() const {
    auto at = deadline_.load(std::memory_order_relaxed);
    return at != 0 && Clock::now().time_since_epoch().count() >= at;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> deadline_{0};
};

// What a client's waits answer to, lent by the program when it makes the client: the pump that
// handles the program's events (empty: none) and the stop token (not owned; null: nothing stops
// them). Both must outlive the client.
struct Waits {
  std::function<void()> pump;
  const StopToken* stop = nullptr;
  // Called now and then while a walk's first listing reads its whole subtree at once, with the
  // entries read so far: a running total before the walk's own (empty: nobody shows one). Like the
  // pump, it must not call the client.
  std::function<void(uint64_t entries)> progress;

  void Pump() const {
    if (pump) pump();
  }
  void Progress(uint64_t entries) const {
    if (progress) progress(entries);
  }
  bool StopRequested() const { return stop != nullptr && stop->Requested(); }
  // Whether what stopped the work was the operation's deadline rather than a request.
  bool DeadlineReached() const { return stop != nullptr && stop->DeadlineReached(); }
  // A status as the caller should see it: a stop that the deadline made is kErrDeadline, not a
  // cancel the user asked for.
  DirStatus Settled(DirStatus status) const {
    return status == kErrCancelled && DeadlineReached() ? kErrDeadline : status;
  }
};

// The point in time a wait gives up at.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(Clock::time_point at) : at_(at) {}
  static Deadline In(std::chrono::microseconds span) { return Deadline(Clock::now() + span); }
  static Deadline InSeconds(int seconds) { return In(std::chrono::seconds(seconds)); }
  bool Passed() const { return Clock::now() >= at_; }
  // What is left of it, never negative.
  std::chrono::microseconds Left() const;

 private:
  Clock::time_point at_;
};

// How a wait ended.
enum class WaitEnd { kDone, kStopped, kTimedOut };

// Blocking calls (connecting, a TLS handshake, a bind) run beside a wait on threads this owns:
// the calling thread calls the pump meanwhile, and a stop or a time-out ends its wait without
// waiting for the call. Such a call is then interrupted (its socket shut down), and its thread is
// joined later: at the next Run, or when the owner goes, which waits for it. No thread outlives
// its owner, so none touches what the owner or the process has freed.
class BesideWork {
 public:
  BesideWork() = default;
  // Interrupts whatever still runs, again every wait slice until it ends, and joins it: bounded
  // by the network time-out of a call that has no socket to shut down yet.
  ~BesideWork();
  BesideWork(const BesideWork&) = delete;
  BesideWork& operator=(const BesideWork&) = delete;

  // Runs `operation` on a thread of this owner until it ends, a stop is requested (of `waits`,
  // whose pump runs meanwhile) or the deadline passes. `overdue`, if given, is asked every slice too: true ends the wait as a time-out (for a
  // call whose phases each have their own time-out). `interrupt` makes the call return early;
  // it is called from this thread whenever the wait gave up and the call still runs, so it must
  // be safe to call at any moment of the call. The call must own what it touches (through a
  // shared_ptr) or outlive nothing it borrowed from a caller that stopped waiting.
  WaitEnd Run(const Waits& waits, std::function<void()> operation,
              std::function<void()> interrupt, Deadline deadline,
              const std::function<bool()>& overdue = {});
  // Threads still running a call whose wait gave up.
  size_t Running();

 private:
  struct Job;
  void Reap();
  std::vector<std::shared_ptr<Job>> left_;
};

}  // namespace qm
