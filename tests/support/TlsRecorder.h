// A stand-in LDAPS server on loopback for the security tests: it takes connections, asks each
// client for a certificate without requiring one, and records per connection whether the
// handshake came through and which certificate the client presented. Binds and searches get an
// empty success result, so a client that got through is not left waiting. In silent mode it takes
// connections and never says a word, as a hung server does.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class TlsRecorder {
 public:
  enum class Mode { kHandshake, kSilent };
  struct Connection {
    bool handshake = false;     // completed, as far as the server could tell
    std::string clientSubject;  // of the certificate the client presented; empty: none
    bool ended = false;         // the client closed it (or it failed)
  };

  // kHandshake serves the server.pem and server.key that MakeCertificates wrote to `certDir`, with
  // GnuTLS's default priorities or the `priorities` given (e.g. to offer only an old protocol).
  // Throws std::runtime_error when it cannot listen or load them.
  explicit TlsRecorder(Mode mode, const std::string& certDir = "",
                       std::string priorities = "");
  ~TlsRecorder();
  TlsRecorder(const TlsRecorder&) = delete;
  TlsRecorder& operator=(const TlsRecorder&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "ldaps://127.0.0.1:" + std::to_string(port_); }
  // The connections so far, in the order they came, once each of them has ended (or after
  // `waitSeconds`, as they stand then).
  std::vector<Connection> Connections(int waitSeconds = 5) const;

 private:
  struct Credentials;
  void AcceptLoop();
  void Serve(int fd, size_t index);

  Mode mode_;
  std::string priorities_;
  std::unique_ptr<Credentials> credentials_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;
  std::vector<int> fds_;  // open connections, closed at the end
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

}  // namespace qm::test
