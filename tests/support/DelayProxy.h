// A delaying TCP proxy on loopback that stands in for a slow link (a WAN or a VPN) in the tests
// and benchmarks: every chunk it reads in either direction is written on a fixed delay later, so
// a round trip through it costs twice that delay. One background thread serves every connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace qm::test {

class DelayProxy {
 public:
  // Listens on a free 127.0.0.1 port and forwards each connection it accepts to
  // 127.0.0.1:targetPort. Bytes read at time t are written at t + oneWay, in order per direction,
  // whatever else is still in flight; an end of stream from one side reaches the other side as
  // shutdown(SHUT_WR) after the bytes read before it. A connection the target refuses is closed.
  // After `lifetime` the proxy closes every socket by itself. Throws std::runtime_error when it
  // cannot listen.
  DelayProxy(int targetPort, std::chrono::milliseconds oneWay,
             std::chrono::seconds lifetime = std::chrono::hours(1));
  // Stops the thread and closes every socket, data still in flight included.
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int Port() const { return port_; }
  // Every byte the clients have sent through the proxy so far, all connections in the order read:
  // what an eavesdropper on the link would have seen going to the server.
  std::string Sent() const;
  // The proxy's address as a URL of `scheme`: "ldap://127.0.0.1:PORT".
  std::string Url(const std::string& scheme = "ldap") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qm::test
