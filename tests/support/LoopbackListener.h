// What the tests' servers and proxies that serve from a thread of their own share: a listening
// socket on 127.0.0.1, a pipe that wakes the thread's poll() to stop it, and a deadline after which
// the thread stops by itself, so that a test that hangs cannot keep them for ever.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

namespace qm::test {

// The loopback address with `port`.
sockaddr_in LoopbackAddress(int port);
// Non-blocking, closed on exec, and without Nagle's delay: small LDAP messages must leave at once.
void PrepareSocket(int fd);

class LoopbackListener {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens on `port` (0: a free one) for `lifetime`. Throws std::runtime_error naming `what` when
  // it cannot.
  LoopbackListener(int port, std::chrono::seconds lifetime, const std::string& what);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  int Fd() const { return fd_; }
  Clock::time_point End() const { return end_; }
  // A poll set that starts with the wake pipe and the listener; the caller adds its sockets.
  std::vector<pollfd> PollSet() const;
  // Waits on `fds` until one is ready, `next` comes, or a second passes. False once the thread is
  // to stop: woken, out of time, or poll() failed.
  bool Poll(std::vector<pollfd>& fds, Clock::time_point next) const;
  // Whether the last Poll found a connection waiting to be accepted.
  static bool Accepting(const std::vector<pollfd>& fds) { return fds[1].revents != 0; }
  // Closes the listening socket: whoever connects after is refused.
  void Close();
  // Makes the thread's Poll return false; from any thread.
  void Wake();

 private:
  void CloseAll();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  Clock::time_point end_;
};

}  // namespace qm::test
