// The recorder's listener and its connections: one thread accepts, one thread per connection
// shakes hands with GnuTLS (or, silent, only waits for the client to leave) and answers binds and
// searches.
#include "TlsRecorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace qm::test {

struct TlsRecorder::Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

// The subject of the certificate the peer presented; empty when it presented none.
std::string PeerSubject(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return {};
  gnutls_x509_crt_t crt = nullptr;
  std::string subject = "(unreadable certificate)";
  gnutls_datum_t dn{};
  if (gnutls_x509_crt_init(&crt) >= 0 &&
      gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_dn2(crt, &dn) >= 0) {
    subject.assign(reinterpret_cast<char*>(dn.data), dn.size);
    gnutls_free(dn.data);
  }
  if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  return subject;
}

// Answers the complete LDAP messages at the front of `pending` and removes them: a bind or a search
// gets an empty success result. False once the connection should end (an unbind, or anything
// else).
bool Answer(gnutls_session_t session, std::string& pending) {
  while (pending.size() >= 2) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(pending[i]); };
    if (byte(0) != 0x30) return false;
    size_t header = 2, length = byte(1);
    if (length & 0x80) {
      size_t digits = length & 0x7f;
      if (digits == 0 || digits > 4) return false;
      if (pending.size() < 2 + digits) return true;
      length = 0;
      for (size_t i = 0; i < digits; ++i) length = length << 8 | byte(2 + i);
      header += digits;
    }
    if (pending.size() < header + length) return true;
    std::string message = pending.substr(header, length);
    pending.erase(0, header + length);
    // messageID INTEGER, then the operation's tag.
    if (message.size() < 3 || message[0] != 0x02) return false;
    size_t idLength = static_cast<unsigned char>(message[1]);
    if (message.size() < 3 + idLength) return false;
    unsigned char operation = static_cast<unsigned char>(message[2 + idLength]);
    char answer = 0;
    if (operation == 0x60) answer = 0x61;  // bindRequest: bindResponse
    if (operation == 0x63) answer = 0x65;  // searchRequest: searchResDone
    if (answer == 0) return false;
    // resultCode success, empty matchedDN and diagnosticMessage.
    std::string inner = std::string("\x02", 1) + static_cast<char>(idLength) +
                        message.substr(2, idLength) + answer +
                        std::string("\x07\x0a\x01\x00\x04\x00\x04\x00", 8);
    std::string reply = std::string("\x30", 1) + static_cast<char>(inner.size()) + inner;
    if (gnutls_record_send(session, reply.data(), reply.size()) < 0) return false;
  }
  return true;
}

}  // namespace

TlsRecorder::TlsRecorder(Mode mode, const std::string& certDir, std::string priorities)
    : mode_(mode), priorities_(std::move(priorities)), credentials_(std::make_unique<Credentials>()) {
  if (mode_ == Mode::kHandshake) {
    std::string cert = certDir + "/server.pem", key = certDir + "/server.key";
    if (gnutls_certificate_allocate_credentials(&credentials_->cred) < 0 ||
        gnutls_certificate_set_x509_key_file(credentials_->cred, cert.c_str(), key.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0) {
      throw std::runtime_error("the TLS recorder cannot load " + cert + " and " + key);
    }
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, SOMAXCONN) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("the TLS recorder cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsRecorder::~TlsRecorder() {
  char stop = 0;
  ssize_t sent = write(wake_[1], &stop, 1);
  (void)sent;  // one byte always fits in an empty pipe
  acceptor_.join();
  {
    // Wakes the connection threads that still wait on their clients.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : servers_) t.join();
  for (int fd : fds_) close(fd);
  for (int fd : {listener_, wake_[0], wake_[1]}) close(fd);
}

void TlsRecorder::AcceptLoop() {
  for (;;) {
    pollfd fds[] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    // Accepted under the lock, so that Connections() never sees a connection that has left the
    // backlog but is not counted yet.
    std::lock_guard<std::mutex> lock(mutex_);
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    fds_.push_back(fd);
    connections_.emplace_back();
    servers_.emplace_back([this, fd, index = connections_.size() - 1] { Serve(fd, index); });
    changed_.notify_all();
  }
}

void TlsRecorder::Serve(int fd, size_t index) {
  auto end = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[index].ended = true;
    changed_.notify_all();
  };
  if (mode_ == Mode::kSilent) {
    char buffer[4096];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return end();
  }
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER) < 0) return end();
  if (priorities_.empty()) {
    gnutls_set_default_priority(session);
  } else if (gnutls_priority_set_direct(session, priorities_.c_str(), nullptr) < 0) {
    gnutls_deinit(session);
    return end();
  }
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_->cred);
  // Asked for, not required; and with no list of acceptable CAs, so that a client offers any
  // certificate it has.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
  gnutls_certificate_send_x509_rdn_sequence(session, 1);
  gnutls_transport_set_int(session, fd);
  int rc = 0;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[index].handshake = rc == 0;
    connections_[index].clientSubject = PeerSubject(session);
  }
  std::string pending;
  char buffer[4096];
  while (rc == 0) {
    ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    if (!Answer(session, pending)) break;
  }
  gnutls_deinit(session);
  end();
}

std::vector<TlsRecorder::Connection> TlsRecorder::Connections(int waitSeconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(waitSeconds), [&] {
    pollfd backlog{listener_, POLLIN, 0};
    if (poll(&backlog, 1, 0) > 0) return false;
    for (const Connection& c : connections_) {
      if (!c.ended) return false;
    }
    return true;
  });
  return connections_;
}

}  // namespace qm::test
