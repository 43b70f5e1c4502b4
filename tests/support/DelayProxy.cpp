// The delaying proxy's event loop: non-blocking sockets under poll(), a queue of timed chunks per
// direction of each connection, and a pipe that wakes the loop to stop.
#include "DelayProxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "LoopbackListener.h"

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

}  // namespace

struct DelayProxy::Loop {
  Loop(int target, Clock::duration oneWay, std::chrono::seconds lifetime)
      : listener(0, lifetime, "the delaying proxy"), targetPort(target), delay(oneWay) {}

  LoopbackListener listener;
  int targetPort = 0;
  Clock::duration delay{};
  std::vector<std::unique_ptr<Link>> links;
  mutable std::mutex sentMutex;
  std::string sent;  // from the clients

  void Run() {
    while (Step()) {
    }
    // Stopped or out of time: nothing stays open behind the caller's back. The listener goes
    // first, so that whoever sees a connection end finds nothing listening any more.
    listener.Close();
    links.clear();
  }

  // One pass of the loop; false once it should stop.
  bool Step() {
    Clock::time_point now = Clock::now();
    std::vector<pollfd> fds = listener.PollSet();
    Clock::time_point next = listener.End();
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
    if (!listener.Poll(fds, next)) return false;
    // Accepting adds links; the poll results below are for the ones before.
    size_t polled = links.size();
    if (LoopbackListener::Accepting(fds)) Accept();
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
      int client = accept(listener.Fd(), nullptr, nullptr);
      if (client < 0) return;
      PrepareSocket(client);
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = socket(AF_INET, SOCK_STREAM, 0);
      if (link->server < 0) continue;  // the link's destructor closes the client
      PrepareSocket(link->server);
      sockaddr_in addr = LoopbackAddress(targetPort);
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
    : loop_(std::make_unique<Loop>(targetPort, oneWay, lifetime)), port_(loop_->listener.Port()) {
  thread_ = std::thread([loop = loop_.get()] { loop->Run(); });
}

std::string DelayProxy::Sent() const {
  std::lock_guard<std::mutex> lock(loop_->sentMutex);
  return loop_->sent;
}

DelayProxy::~DelayProxy() {
  loop_->listener.Wake();
  thread_.join();
}

}  // namespace qm::test
