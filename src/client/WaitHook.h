// Waiting on a server without freezing the program or outliving the user's patience. While the
// client waits, or reads a long answer, it lets the program handle its own events through a hook
// the directory unit sets, called every few milliseconds of a wait and between the entries of a
// long search (the hook itself decides how often to do real work). Every wait also watches the
// program's stop token (Esc, closing the window) and a deadline, so a stop takes effect within a
// wait slice wherever the work is, also on a server that has stopped answering. Without a hook
// the client simply blocks, still watching the token. The hook runs on the thread that called the
// client, which must not call the client again from it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace qm {

// How often the hook runs, and the stop token is looked at, during a wait.
inline constexpr std::chrono::milliseconds kWaitSlice{10};

// Sets (or, with an empty function, removes) the hook. Not thread-safe: set it before the client
// is used.
void SetWaitHook(std::function<void()> hook);
void CallWaitHook();

// A request to stop the work under way, set from the program's event handling (or a signal
// handler: setting it is lock-free) and read by every wait of the client.
class StopToken {
 public:
  void Request() { stop_.store(true, std::memory_order_relaxed); }
  void Clear() { stop_.store(false, std::memory_order_relaxed); }
  bool Requested() const { return stop_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
};

// The token the client's waits watch (not owned; null: nothing stops them). Set it before the
// client is used.
void SetStopToken(const StopToken* token);
bool StopRequested();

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

// Runs `operation`, a call that blocks inside a library (connecting, a TLS handshake, a bind), on
// a thread of its own while this thread calls the hook, until it ends, a stop is requested or the
// deadline passes. In the last two cases it is left to finish on its own: it must own everything
// it touches (hold it through a shared_ptr), and whatever it leaves is released by its owner.
// `overdue`, if given, is asked every slice too: true ends the wait as a time-out (for a call
// whose phases each have their own time-out).
WaitEnd RunBeside(std::function<void()> operation, Deadline deadline,
                  const std::function<bool()>& overdue = {});

}  // namespace qm
