// The shared listener and stop pipe of the tests' threaded servers.
#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace qm::test {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void PrepareSocket(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackListener::LoopbackListener(int port, std::chrono::seconds lifetime, const std::string& what)
    : end_(Clock::now() + lifetime) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // A given port may still hold connections of an earlier test in TIME_WAIT.
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = LoopbackAddress(port);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, SOMAXCONN) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(wake_) != 0) {
    CloseAll();
    throw std::runtime_error(what + " cannot listen on loopback");
  }
  PrepareSocket(fd_);
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  CloseAll();
}

void LoopbackListener::CloseAll() {
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(std::exchange(*fd, -1));
  }
}

std::vector<pollfd> LoopbackListener::PollSet() const {
  return {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
}

bool LoopbackListener::Poll(std::vector<pollfd>& fds, Clock::time_point next) const {
  Clock::time_point now = Clock::now();
  if (now >= end_) return false;
  // Rounded up, so the loop never wakes before `next` and spins.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(next, end_) - now).count();
  wait = std::clamp<decltype(wait)>(wait, 0, 1000);
  if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) return false;
  return fds[0].revents == 0;
}

void LoopbackListener::Close() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

void LoopbackListener::Wake() {
  char stop = 0;
  ssize_t sent = write(wake_[1], &stop, 1);
  (void)sent;  // one byte always fits in an empty pipe
}

}  // namespace qm::test
