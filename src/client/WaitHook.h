// While the client waits on a server it lets the program handle its own events: the directory
// unit sets a hook that the client calls every few milliseconds of a wait. Without a hook the
// client simply blocks. The hook runs on the thread that called the client, which must not call
// the client again from it.
#pragma once

#include <chrono>
#include <functional>

namespace qm {

// How often the hook runs during a wait.
inline constexpr std::chrono::milliseconds kWaitSlice{10};

// Sets (or, with an empty function, removes) the hook. Not thread-safe: set it before the client
// is used.
void SetWaitHook(std::function<void()> hook);
bool HasWaitHook();
void CallWaitHook();

// Runs `operation`, a call that blocks inside a library (a TLS handshake, a synchronous bind),
// on a thread of its own while this thread calls the hook; without a hook, right here.
int RunWaiting(const std::function<int()>& operation);

}  // namespace qm
