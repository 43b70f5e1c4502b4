// Making handles with the safety settings fixed per handle.
#include "LdapConnect.h"

#include "LdapTls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <mutex>
#include <unordered_map>

#include "DirNames.h"

namespace qm {

namespace {

// The sockets of handles being opened, by handle: libldap calls these when a handle connects
// and when it closes the connection. A handle stays known until ForgetSocket, so that after a
// failure it can still be told whether its connection had been made.
struct Watch {
  ber_socket_t fd = -1;
  bool connected = false;
  std::chrono::steady_clock::time_point at;  // when it connected
};
std::mutex gSocketsMutex;
std::unordered_map<LDAP*, Watch>& Sockets() {
  static std::unordered_map<LDAP*, Watch> sockets;
  return sockets;
}

int SocketAdded(LDAP* ld, Sockbuf* sb, LDAPURLDesc*, struct sockaddr*, struct ldap_conncb*) {
  ber_socket_t fd = -1;
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
  // Without a buffer of its own liblber reads each message in two or three system calls, its
  // tag, its length and its body, which at a million small entries costs more than decoding them.
  // libldap puts its TCP layer in after this call, at the provider's level, and TLS comes on top
  // at the transport's: at that level, added first, the buffer sits between them, so it buffers
  // what the socket gives whatever runs above it.
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_TRANSPORT, nullptr);
  std::lock_guard<std::mutex> lock(gSocketsMutex);
  Sockets()[ld] = {fd, true, std::chrono::steady_clock::now()};
  return 0;
}

void SocketClosed(LDAP* ld, Sockbuf*, struct ldap_conncb*) {
  std::lock_guard<std::mutex> lock(gSocketsMutex);
  auto it = Sockets().find(ld);
  if (it != Sockets().end()) it->second.fd = -1;
}

// One for the whole process: libldap keeps a pointer to it in every handle.
struct ldap_conncb& SocketWatch() {
  static struct ldap_conncb watch = {SocketAdded, SocketClosed, nullptr};
  return watch;
}

}  // namespace

bool OldTls(LDAP* ld, std::string& version) {
  LdapStringOwner name;  // a copy libldap makes for the caller
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_VERSION, name.out()) != LDAP_OPT_SUCCESS || !name) {
    return false;  // no TLS on this connection
  }
  version = name.get();
  // GnuTLS's names: SSL3.0, TLS1.0 ... TLS1.3.
  return version.rfind("SSL", 0) == 0 || version == "TLS1.0" || version == "TLS1.1";
}

void EndConnecting(LDAP* ld) {
  std::lock_guard<std::mutex> lock(gSocketsMutex);
  auto it = Sockets().find(ld);
  // Under the lock, so the socket cannot have been closed and its number given to another.
  if (it != Sockets().end() && it->second.fd >= 0) shutdown(it->second.fd, SHUT_RDWR);
}

bool WasConnected(LDAP* ld) {
  std::lock_guard<std::mutex> lock(gSocketsMutex);
  auto it = Sockets().find(ld);
  return it != Sockets().end() && it->second.connected;
}

std::optional<std::chrono::steady_clock::time_point> ConnectedAt(LDAP* ld) {
  std::lock_guard<std::mutex> lock(gSocketsMutex);
  auto it = Sockets().find(ld);
  if (it == Sockets().end() || !it->second.connected) return std::nullopt;
  return it->second.at;
}

void InitLdapLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Reading any global option initialises libldap, which reads its configuration and starts
    // Cyrus SASL, as the first handle's making would; done here, on the program's thread, before
    // any login runs beside a wait.
    int version = 0;
    ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    std::lock_guard<std::mutex> lock(gSocketsMutex);
    Sockets();
    // libldap writes to sockets with plain send(): a server that went away (or a connection closed
    // at exit) would raise SIGPIPE and end the whole program instead of failing the call.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

void ForgetSocket(LDAP* ld) {
  std::lock_guard<std::mutex> lock(gSocketsMutex);
  Sockets().erase(ld);
}

const std::string& SystemCaBundle() {
  static const std::string bundle = [] {
    // Where Debian, Fedora and SUSE keep theirs, and GnuTLS's usual default.
    static constexpr std::array<const char*, 4> kPlaces = {
        "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"};
    for (const char* place : kPlaces) {
      if (access(place, R_OK) == 0) return std::string(place);
    }
    return std::string();
  }();
  return bundle;
}

bool TransportProtected(const TreeConfig& config) {
  return config.startTls || StartsWithNoCase(config.source, "ldaps://") ||
         StartsWithNoCase(config.source, "ldapi://");
}

bool ProtectsPasswords(const TreeConfig& config) {
  return TransportProtected(config) || config.allowCleartextPassword;
}

int MakeHandle(const TreeConfig& config, HandlePurpose purpose, HandleOwner& out,
               std::string& error) {
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, config.source.c_str());
  out.Reset(raw);
  if (rc != LDAP_SUCCESS || raw == nullptr) {
    error = "the URL cannot be used";
    return rc != LDAP_SUCCESS ? rc : LDAP_PARAM_ERROR;
  }
  LDAP* ld = out.get();
  int failures = 0;
  auto set = [&](int option, const void* value) {
    if (ldap_set_option(ld, option, value) != LDAP_OPT_SUCCESS) ++failures;
  };
  int version = LDAP_VERSION3;
  set(LDAP_OPT_PROTOCOL_VERSION, &version);
  // References are not chased by libldap: a login must not follow them to other hosts.
  set(LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  set(LDAP_OPT_RESTART, LDAP_OPT_ON);
  struct timeval timeout = {config.timeoutSeconds, 0};
  set(LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  set(LDAP_OPT_TIMEOUT, &timeout);

  // Trust: the tree's CA, else the system's; never a CA, a check level or a cipher list that a
  // configuration file or the environment brought.
  const std::string& ca = !config.caFile.empty() ? config.caFile : SystemCaBundle();
  set(LDAP_OPT_X_TLS_CACERTDIR, nullptr);
  set(LDAP_OPT_X_TLS_CACERTFILE, ca.empty() ? nullptr : ca.c_str());
  int check = purpose == HandlePurpose::kSession ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  // libldap checks a certificate for "localhost" against the machine's own name, which no
  // certificate for localhost lists: that session's certificate is checked by CheckPeer instead,
  // as strictly, before anything is sent.
  if (purpose == HandlePurpose::kSession && HostCheckedHere(config)) check = LDAP_OPT_X_TLS_ALLOW;
  set(LDAP_OPT_X_TLS_REQUIRE_CERT, &check);
  // A certificate that lists host names must list this one; one without falls back to its CN.
  int san = LDAP_OPT_X_TLS_TRY;
  set(LDAP_OPT_X_TLS_REQUIRE_SAN, &san);
  int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  set(LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum);
  // GnuTLS's own default choice of algorithms, not a cipher list from outside (setting one of our
  // own makes libldap 2.5's GnuTLS code leak and double-free its priorities).
  set(LDAP_OPT_X_TLS_CIPHER_SUITE, nullptr);
  if (purpose == HandlePurpose::kDiagnosis || config.login != LoginMethod::kSaslExternal) {
    // A client certificate is shown only to log in with it (SASL EXTERNAL), and never by the
    // diagnosis, which talks to a server that failed the check: libldap sends it during the
    // handshake, before it looks at the server's certificate.
    set(LDAP_OPT_X_TLS_CERTFILE, nullptr);
    set(LDAP_OPT_X_TLS_KEYFILE, nullptr);
  }
  if (config.login == LoginMethod::kSaslGssapi) {
    // The Kerberos service principal is named after the host in the URL, as configured, never
    // after what a reverse lookup of the server's address says, which whoever answers DNS decides.
    set(LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    // Inside TLS (or on the local socket) the connection is protected already, and Active
    // Directory refuses a SASL layer there; elsewhere the session after the login is
    // integrity-protected at least, so nobody on the path can take it over. Every property is
    // given, so that none is left as an ldap.conf or the environment set it.
    std::string props =
        std::string("none,maxbufsize=65536,") +
        (TransportProtected(config) ? "minssf=0,maxssf=0" : "minssf=1,maxssf=2147483647");
    set(LDAP_OPT_X_SASL_SECPROPS, props.c_str());
  }
  // Its socket, as soon as it has one, so that a wait that gives up can end a handshake that
  // libldap itself does not bound.
  set(LDAP_OPT_CONNECT_CB, &SocketWatch());
  // Last: the context is made from the settings above, for this handle alone. A handle whose URL
  // and settings never start TLS (plain ldap:// without StartTLS, ldapi://) needs none, and
  // making one parses the whole CA bundle, a few milliseconds on every connection; nothing here
  // starts TLS on such a handle later.
  if (config.startTls || StartsWithNoCase(config.source, "ldaps://")) {
    int isServer = 0;
    set(LDAP_OPT_X_TLS_NEWCTX, &isServer);
  }

  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr) {
    ++failures;
  } else {
    ber_len_t max = kMaxIncomingMessage;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max) != 1) ++failures;
  }
  if (failures != 0) {
    out.Reset();
    error = "the connection's security settings could not be applied";
    return LDAP_LOCAL_ERROR;
  }
  return LDAP_SUCCESS;
}

}  // namespace qm
