// The delaying proxy's event loop: non-blocking sockets under poll(), a queue of timed chunks per
// direction of each connection, and a pipe that wakes the loop to stop.
#include "DelayProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qm::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 64 * 1024;
// Beyond this much in flight one way the proxy stops reading that way, so TCP's flow control
// holds a fast sender back instead of the proxy's memory growing without bound.
constexpr size_t kMaxInFlight = size_t{32} << 20;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the end of the stream
};

// One direction of a connection: what was read from `from` and is due to be written to `to`.
struct Flow {
  int from = -1;
  int to = -1;
  std::deque<Chunk> chunks;
  size_t written = 0;  // of the front chunk
  size_t inFlight = 0;
  bool ended = false;  // the end of the stream was read
  bool shut = false;   // and passed on
};

struct Link {
  int client = -1;
  int server = -1;
  bool connecting = true;
  bool broken = false;  // a write failed: the peer is gone, so the link ends at once
  Flow up, down;        // client to server, server to client

  ~Link() {
    close(client);
    if (server >= 0) close(server);
  }
};

void Prepare(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Small LDAP messages must leave when due, not when Nagle's algorithm lets them.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

struct DelayProxy::Loop {
  int listener = -1;
  int wake[2] = {-1, -1};
  int targetPort = 0;
  Clock::duration delay{};
  Clock::time_point end{};
  std::vector<std::unique_ptr<Link>> links;
  mutable std::mutex sentMutex;
  std::string sent;  // from the clients

  ~Loop() {
    for (int fd : {listener, wake[0], wake[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  void Run() {
    while (Step()) {
    }
    // Stopped or out of time: nothing stays open behind the caller's back. The listener goes
    // first, so that whoever sees a connection end finds nothing listening any more.
    close(std::exchange(listener, -1));
    links.clear();
  }

  // One pass of the loop; false once it should stop.
  bool Step() {
    Clock::time_point now = Clock::now();
    if (now >= end) return false;
    std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
    Clock::time_point next = end;
    for (const auto& link : links) {
      Watch(fds, link->client, Readable(link->up), Due(link->down, now));
      if (link->connecting) {
        Watch(fds, link->server, false, true);
      } else {
        Watch(fds, link->server, Readable(link->down), Due(link->up, now));
      }
      for (const Flow* flow : {&link->up, &link->down}) {
        if (!flow->chunks.empty() && flow->chunks.front().due > now) {
          next = std::min(next, flow->chunks.front().due);
        }
      }
    }
    // Rounded up, so the loop never wakes before a chunk is due and spins.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    wait = std::clamp<decltype(wait)>(wait, 0, 1000);
    if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) {
      return false;
    }
    if (fds[0].revents != 0) return false;
    // Accepting adds links; the poll results below are for the ones before.
    size_t polled = links.size();
    if (fds[1].revents != 0) Accept();
    for (size_t i = 0; i < polled; ++i) {
      Link& link = *links[i];
      const pollfd& client = fds[2 + 2 * i];
      const pollfd& server = fds[3 + 2 * i];
      if (link.connecting && server.revents != 0) FinishConnect(link);
      if ((client.revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read(link.up, true);
      if (!link.connecting && (server.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Read(link.down, false);
      }
    }
    now = Clock::now();
    for (auto& link : links) {
      if (!link->connecting && !link->broken) Write(*link, link->up, now);
      if (!link->broken) Write(*link, link->down, now);
    }
    std::erase_if(links, [](const std::unique_ptr<Link>& link) {
      return link->broken || (link->up.shut && link->down.shut);
    });
    return true;
  }

  // Adds `fd` to the poll set for what is wanted of it. A socket with nothing wanted stays out: a
  // hung-up one would wake poll() at once, again and again.
  static void Watch(std::vector<pollfd>& fds, int fd, bool read, bool write) {
    short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    fds.push_back({events != 0 ? fd : -1, events, 0});
  }
  static bool Readable(const Flow& flow) { return !flow.ended && flow.inFlight < kMaxInFlight; }
  static bool Due(const Flow& flow, Clock::time_point now) {
    return !flow.chunks.empty() && flow.chunks.front().due <= now;
  }

  void Accept() {
    for (;;) {
      int client = accept(listener, nullptr, nullptr);
      if (client < 0) return;
      Prepare(client);
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = socket(AF_INET, SOCK_STREAM, 0);
      if (link->server < 0) continue;  // the link's destructor closes the client
      Prepare(link->server);
      sockaddr_in addr = Loopback(targetPort);
      if (connect(link->server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        link->connecting = false;
      } else if (errno != EINPROGRESS) {
        continue;
      }
      link->up.from = link->down.to = client;
      link->down.from = link->up.to = link->server;
      links.push_back(std::move(link));
    }
  }

  void FinishConnect(Link& link) {
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(link.server, SOL_SOCKET, SO_ERROR, &error, &len);
    link.connecting = false;
    if (error != 0) link.broken = true;
  }

  void Read(Flow& flow, bool fromClient) {
    char buffer[kReadSize];
    while (Readable(flow)) {
      ssize_t n = recv(flow.from, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      Chunk chunk{Clock::now() + delay, {}};
      if (n > 0) {
        chunk.bytes.assign(buffer, static_cast<size_t>(n));
        flow.inFlight += chunk.bytes.size();
        if (fromClient) {
          std::lock_guard<std::mutex> lock(sentMutex);
          sent += chunk.bytes;
        }
      } else {
        flow.ended = true;  // a reset ends the stream as a close does
      }
      flow.chunks.push_back(std::move(chunk));
    }
  }

  static void Write(Link& link, Flow& flow, Clock::time_point now) {
    while (Due(flow, now)) {
      Chunk& chunk = flow.chunks.front();
      if (chunk.bytes.empty()) {
        shutdown(flow.to, SHUT_WR);
        flow.shut = true;
        flow.chunks.pop_front();
        continue;
      }
      ssize_t n = send(flow.to, chunk.bytes.data() + flow.written,
                       chunk.bytes.size() - flow.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) link.broken = true;
        return;
      }
      flow.written += static_cast<size_t>(n);
      if (flow.written == chunk.bytes.size()) {
        flow.inFlight -= chunk.bytes.size();
        flow.written = 0;
        flow.chunks.pop_front();
      }
    }
  }
};

DelayProxy::DelayProxy(int targetPort, std::chrono::milliseconds oneWay,
                       std::chrono::seconds lifetime)
    : loop_(std::make_unique<Loop>()) {
  loop_->targetPort = targetPort;
  loop_->delay = oneWay;
  loop_->end = Clock::now() + lifetime;
  loop_->listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (loop_->listener < 0 ||
      bind(loop_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(loop_->listener, SOMAXCONN) != 0 ||
      getsockname(loop_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe(loop_->wake) != 0) {
    throw std::runtime_error("the delaying proxy cannot listen on loopback");
  }
  Prepare(loop_->listener);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([loop = loop_.get()] { loop->Run(); });
}

std::string DelayProxy::Sent() const {
  std::lock_guard<std::mutex> lock(loop_->sentMutex);
  return loop_->sent;
}

DelayProxy::~DelayProxy() {
  char stop = 0;
  ssize_t sent = write(loop_->wake[1], &stop, 1);
  (void)sent;  // one byte always fits in an empty pipe
  thread_.join();
}

}  // namespace qm::test
