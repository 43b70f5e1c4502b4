// The delaying proxy against an echo server on loopback: the delay it adds, what it records, bytes
// kept whole and in order under load, ends of stream passed on, delays that overlap rather than
// queue up, its bounded life, and slapd reached through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DelayProxy.h"
#include "Slapd.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A blocking loopback client socket, closed with the object.
class Socket {
 public:
  explicit Socket(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A stream that never ends fails the test instead of hanging it.
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly `size` bytes, or fewer when the stream ends first.
  std::string Receive(size_t size) {
    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < size) {
      ssize_t n = recv(fd_, bytes.data() + done, size - done, 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
  }
  // True when the stream ends (orderly or by a reset) before any further byte, within the time-out.
  bool AtEnd() {
    char c = 0;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void ShutWrite() { shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  bool connected_ = false;
};

// Echoes every connection on a loopback port, each in a thread of its own. At a connection's end
// of stream it notes the time, echoes what is left and closes.
class EchoServer {
 public:
  EchoServer() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("the echo server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptAll(); });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);  // ends the blocked accept()
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    close(listener_);
  }
  int Port() const { return port_; }
  std::vector<Clock::time_point> Ends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
  }

 private:
  void AcceptAll() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { Echo(fd); });
    }
  }
  void Echo(int fd) {
    char buffer[65536];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      for (ssize_t done = 0; done < n;) {
        ssize_t sent = send(fd, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (sent <= 0) break;
        done += sent;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.push_back(Clock::now());
    std::erase(open_, fd);
    close(fd);
  }

  int listener_;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;
  std::vector<Clock::time_point> ends_;
};

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

TEST(DelayProxy, ARoundTripCostsTwiceTheOneWayDelay) {
  struct Case {
    const char* name;
    int oneWayMs;
  };
  const Case cases[] = {{"no delay", 0}, {"20 ms each way", 20}, {"60 ms each way", 60}};
  EchoServer echo;
  for (const Case& c : cases) {
    DelayProxy proxy(echo.Port(), milliseconds(c.oneWayMs));
    Socket s(proxy.Port());
    ASSERT_TRUE(s.Connected()) << c.name;
    // Several trips on one connection: the delay holds for each, not only for the first.
    for (int trip = 0; trip < 3; ++trip) {
      std::string message = "ping " + std::to_string(trip);
      auto start = Clock::now();
      ASSERT_TRUE(s.Send(message)) << c.name;
      EXPECT_EQ(s.Receive(message.size()), message) << c.name;
      double took = Ms(Clock::now() - start);
      EXPECT_GE(took, 2.0 * c.oneWayMs) << c.name << ", trip " << trip;
      // Only a delay that never ends: a loaded machine adds its own to any trip.
      EXPECT_LT(took, 2.0 * c.oneWayMs + 2000) << c.name << ", trip " << trip;
    }
  }
}

// What it records is what the clients sent, on every connection, and none of the answers.
TEST(DelayProxy, RecordsWhatTheClientsSend) {
  EchoServer echo;
  DelayProxy proxy(echo.Port(), milliseconds(0));
  Socket first(proxy.Port());
  Socket second(proxy.Port());
  ASSERT_TRUE(first.Connected() && second.Connected());
  ASSERT_TRUE(first.Send("alpha"));
  EXPECT_EQ(first.Receive(5), "alpha");
  ASSERT_TRUE(second.Send("beta"));
  EXPECT_EQ(second.Receive(4), "beta");
  EXPECT_EQ(proxy.Sent(), "alphabeta");
}

TEST(DelayProxy, BytesArriveWholeAndInOrderBothWaysOnConnectionsAtOnce) {
  struct Case {
    const char* name;
    int connections;
    size_t bytes;     // sent on each connection, and echoed back
    int readerLagMs;  // the client starts reading this late, so the proxy's writes back
                      // meet a full socket and stop part-way
  };
  const Case cases[] = {
      {"three connections at once", 3, 4u << 20, 0},
      {"a reader that lags behind", 1, 8u << 20, 300},
  };
  EchoServer echo;
  DelayProxy proxy(echo.Port(), milliseconds(5));
  for (const Case& c : cases) {
    std::vector<std::thread> clients;
    std::vector<std::string> sent(static_cast<size_t>(c.connections));
    std::vector<std::string> received(sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      sent[i] = RandomBytes(c.bytes, static_cast<uint32_t>(i + 1));
      clients.emplace_back([&, i] {
        Socket s(proxy.Port());
        if (!s.Connected()) return;
        // Sending and receiving at once, as neither side could take it all in without reading.
        std::thread sender([&] {
          s.Send(sent[i]);
          s.ShutWrite();
        });
        std::this_thread::sleep_for(milliseconds(c.readerLagMs));
        received[i] = s.Receive(c.bytes);
        sender.join();
      });
    }
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(received[i].size(), sent[i].size()) << c.name << ", connection " << i;
      // Not EXPECT_EQ: a mismatch would print megabytes.
      auto diff = std::mismatch(sent[i].begin(), sent[i].end(), received[i].begin());
      EXPECT_TRUE(diff.first == sent[i].end())
          << c.name << ", connection " << i << ": first difference at byte "
          << (diff.first - sent[i].begin());
    }
  }
}

TEST(DelayProxy, AnEndOfStreamFollowsTheDataOneDelayLater) {
  constexpr int kOneWayMs = 40;
  EchoServer echo;
  DelayProxy proxy(echo.Port(), milliseconds(kOneWayMs));
  Socket s(proxy.Port());
  ASSERT_TRUE(s.Connected());
  ASSERT_TRUE(s.Send("last words"));
  auto shut = Clock::now();
  s.ShutWrite();
  // The echo server answers the end of stream by echoing and closing: the data, then the end.
  EXPECT_EQ(s.Receive(10), "last words");
  EXPECT_TRUE(s.AtEnd());
  double tookBack = Ms(Clock::now() - shut);
  std::vector<Clock::time_point> ends = echo.Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_GE(Ms(ends[0] - shut), kOneWayMs) << "the end of stream was not delayed";
  EXPECT_GE(tookBack, 2.0 * kOneWayMs) << "the close came back without delay";
}

TEST(DelayProxy, ConnectionsEndWhenTheTargetRefusesOrTheProxyEnds) {
  struct Case {
    const char* name;
    bool targetListens;
    bool destroyProxy;  // else the proxy's lifetime runs out
  };
  const Case cases[] = {
      {"nothing listens at the target", false, false},
      {"the proxy is destroyed", true, true},
      {"the proxy's lifetime is over", true, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<EchoServer> echo;
    int target = FreeLoopbackPort();
    if (c.targetListens) {
      echo = std::make_unique<EchoServer>();
      target = echo->Port();
    }
    auto proxy = std::make_unique<DelayProxy>(target, milliseconds(10), std::chrono::seconds(1));
    int port = proxy->Port();
    Socket s(port);
    ASSERT_TRUE(s.Connected()) << c.name;
    auto start = Clock::now();
    if (c.destroyProxy) proxy.reset();
    // Without the end the connection would wait here for ever; the proxy ends by itself after 1 s.
    EXPECT_TRUE(s.AtEnd()) << c.name;
    double took = Ms(Clock::now() - start);
    // A hang, not a slow end, is the fault (the lifetime's own end is checked below).
    EXPECT_LT(took, 5000) << c.name;
    if (c.targetListens && !c.destroyProxy) {
      EXPECT_GE(took, 800) << c.name;
      EXPECT_FALSE(Socket(port).Connected()) << c.name << ": still listening";
    }
  }
}

TEST(DelayProxy, ChunksInFlightOverlapInsteadOfQueuingBehindEachOther) {
  constexpr int kOneWayMs = 50;
  constexpr int kMessages = 20;
  constexpr size_t kSize = 8;
  EchoServer echo;
  DelayProxy proxy(echo.Port(), milliseconds(kOneWayMs));
  Socket s(proxy.Port());
  ASSERT_TRUE(s.Connected());
  std::vector<Clock::time_point> sentAt(kMessages);
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      char message[kSize + 1];
      std::snprintf(message, sizeof message, "msg%05d", i);
      sentAt[static_cast<size_t>(i)] = Clock::now();
      s.Send(std::string(message, kSize));
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::vector<double> roundTrips;
  for (int i = 0; i < kMessages; ++i) {
    std::string got = s.Receive(kSize);
    auto at = Clock::now();
    if (got.size() != kSize) break;
    // Written before the echo of its message can arrive, which is 2 x 50 ms after it was sent.
    roundTrips.push_back(Ms(at - sentAt[static_cast<size_t>(i)]));
  }
  sender.join();
  ASSERT_EQ(roundTrips.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_GE(roundTrips[static_cast<size_t>(i)], 2.0 * kOneWayMs) << "message " << i;
  }
  // Delays that added up would make the last one arrive about 20 x 100 ms after it was sent;
  // overlapping ones, about 100 ms, and a loaded machine adds far less than the difference.
  EXPECT_LT(roundTrips.back(), 10.0 * kOneWayMs) << "the last message";
}

TEST(DelayProxy, SlapdAnswersThroughItAsItDoesDirectly) {
  std::string ldif = "dn: o=Test\nobjectClass: organization\no: Test\n\n";
  for (int i = 0; i < 30; ++i) {
    ldif += "dn: cn=d" + std::to_string(i) + ",o=Test\nobjectClass: device\ncn: d" +
            std::to_string(i) + "\n\n";
  }
  SlapdOptions options{"o=Test", ldif};
  options.tls = true;
  Slapd slapd(options);
  DelayProxy proxy(slapd.Port(), milliseconds(10));
  setenv("LDAPTLS_CACERT", slapd.CaFile().c_str(), 1);
  struct Case {
    const char* name;
    const char* arguments;
  };
  const Case cases[] = {
      {"plain, paged", "-LLL -b o=Test -s sub -E pr=7/noprompt cn objectClass"},
      {"StartTLS", "-ZZ -LLL -b o=Test -s one cn"},
  };
  for (const Case& c : cases) {
    std::string direct = RunLdapTool("ldapsearch", slapd.Url(), slapd.AdminDn(),
                                     slapd.PasswordFile(), c.arguments, "", c.name);
    std::string proxied = RunLdapTool("ldapsearch", proxy.Url(), slapd.AdminDn(),
                                      slapd.PasswordFile(), c.arguments, "", c.name);
    EXPECT_NE(direct.find("cn=d29,o=Test"), std::string::npos) << c.name << ":\n" << direct;
    EXPECT_EQ(proxied, direct) << c.name;
  }
  unsetenv("LDAPTLS_CACERT");
}

}  // namespace
}  // namespace qm::test
