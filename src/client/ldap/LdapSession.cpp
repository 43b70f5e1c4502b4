// Opening, securing and binding connections, and lending them out.
#include "LdapSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "DirNames.h"
#include "LdapTls.h"
#include "WaitHook.h"

namespace qm {

DirStatus MapLdapError(int rc) {
  switch (rc) {
    case LDAP_SUCCESS:
      return kOk;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
      return kErrServerDown;
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED:
      return kErrTimeout;
    case LDAP_NO_SUCH_OBJECT:
      return kErrNoSuchEntry;
    case LDAP_SIZELIMIT_EXCEEDED:
      return kErrSizeLimit;
    case LDAP_ADMINLIMIT_EXCEEDED:
      return kErrAdminLimit;
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_AUTH_METHOD_NOT_SUPPORTED:
      return kErrAuthFailed;
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_CONFIDENTIALITY_REQUIRED:
      return kErrTlsRequired;
    case LDAP_INSUFFICIENT_ACCESS:
      return kErrAccessDenied;
    case LDAP_INVALID_DN_SYNTAX:
      return kErrBadName;
    case LDAP_NO_MEMORY:
      return kErrNoMemory;
    default:
      return kErrServer;
  }
}

bool Broken(int rc) {
  return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT;
}

// --- LdapLease

LdapLease::LdapLease(LdapLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      ld_(std::exchange(other.ld_, nullptr)),
      broken_(std::exchange(other.broken_, false)) {}

LdapLease& LdapLease::operator=(LdapLease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    ld_ = std::exchange(other.ld_, nullptr);
    broken_ = std::exchange(other.broken_, false);
  }
  return *this;
}

void LdapLease::Return() {
  if (pool_ != nullptr && ld_ != nullptr) pool_->Return(ld_, broken_);
  pool_ = nullptr;
  ld_ = nullptr;
  broken_ = false;
}

// --- LdapPool

LdapPool::~LdapPool() {
  for (LDAP* ld : idle_) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

DirStatus LdapPool::Acquire(LdapLease& lease) {
  // libldap writes to sockets with plain send(): a server that went away (or a connection closed
  // at exit) would raise SIGPIPE and end the whole program instead of failing the call.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  lease.Return();
  LDAP* ld = nullptr;
  if (!idle_.empty()) {
    ld = idle_.back();
    idle_.pop_back();
  } else if (DirStatus s = Open(ld); s != kOk) {
    return s;
  }
  ++leased_;
  lease.pool_ = this;
  lease.ld_ = ld;
  return kOk;
}

void LdapPool::Return(LDAP* ld, bool broken) {
  --leased_;
  if (broken) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
  } else {
    idle_.push_back(ld);
  }
}

DirStatus LdapPool::Fail(DirStatus status, const std::string& what) {
  lastError_ = what;
  std::fprintf(stderr, "quillmere: tree %s (%s): %s\n", config_.name.c_str(),
               config_.source.c_str(), what.c_str());
  return status;
}

namespace {

// libldap's own words on the last failure of a connection, where it has any.
std::string Diagnostic(LDAP* ld) {
  char* text = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
  std::string out = text != nullptr ? text : "";
  ldap_memfree(text);
  return out;
}

bool Mentions(const std::string& text, const char* word) {
  return FoldCase(text).find(word) != std::string::npos;
}

}  // namespace

// A failure to set up the connection or to log in, told as the user can act on it.
DirStatus LdapPool::ConnectFailure(LDAP* ld, int rc, bool tlsStarted) {
  std::string reason = Diagnostic(ld);
  std::string because = reason.empty() ? std::string(ldap_err2string(rc)) : reason;
  bool tls = tlsStarted || config_.source.rfind("ldaps://", 0) == 0;
  if (tls && (rc == LDAP_CONNECT_ERROR || rc == LDAP_SERVER_DOWN)) {
    // libldap does not say why a handshake failed: look at the certificate ourselves.
    TlsDiagnosis why = DiagnoseTls(config_);
    if (why.status == kErrHostMismatch) {
      return Fail(kErrHostMismatch, "the server's certificate does not name the host in " +
                                        config_.source + " (" + why.reason + ")");
    }
    if (why.status == kErrCertUntrusted) {
      return Fail(kErrCertUntrusted,
                  "the server's certificate is not trusted (" + why.reason +
                      "); name its CA with ca_file or in ldap.conf (TLS_CACERT)");
    }
    if (tlsStarted) return Fail(kErrTls, "the secure connection could not be established");
  }
  switch (MapLdapError(rc)) {
    case kErrTlsRequired:
      return Fail(kErrTlsRequired,
                  "the server requires an encrypted connection for this login: use ldaps:// or "
                  "starttls = yes (" +
                      because + ")");
    case kErrAuthFailed:
      return Fail(kErrAuthFailed,
                  "the server refused the login of " +
                      (config_.bindDn.empty() ? std::string("the SASL identity") : config_.bindDn) +
                      " (" + because + ")");
    case kErrServerDown:
      if (tls && (Mentions(reason, "tls") || Mentions(reason, "ssl"))) {
        return Fail(kErrTls, "the secure connection failed: " + reason);
      }
      return Fail(kErrServerDown, config_.source + " cannot be reached (" + because + ")");
    default:
      return Fail(MapLdapError(rc), because);
  }
}

DirStatus LdapPool::ReadPassword(std::string& password) {
  // Non-blocking, so that a FIFO or a device is refused instead of holding the tree switch.
  int fd = open(config_.passwordFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Fail(kErrPasswordFile,
                config_.passwordFile + ": cannot read the password file: " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(kErrPasswordFile,
                config_.passwordFile + ": the password file is not a regular file");
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != geteuid()) {
    close(fd);
    return Fail(kErrInsecurePasswordFile,
                config_.passwordFile +
                    ": refused: the password file must belong to you and be readable by you alone "
                    "(chmod 600)");
  }
  // One byte more than allowed, to tell a long file from one that just fits.
  char buf[kMaxPasswordFile + 1];
  size_t n = 0;
  while (n < sizeof buf) {
    ssize_t got = read(fd, buf + n, sizeof buf - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      explicit_bzero(buf, sizeof buf);
      return kErrPasswordFile;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  close(fd);
  if (n > kMaxPasswordFile) {
    explicit_bzero(buf, sizeof buf);
    return Fail(kErrPasswordFile, config_.passwordFile +
                                      ": refused: a password file holds at most " +
                                      std::to_string(kMaxPasswordFile) + " bytes");
  }
  password.assign(buf, n);
  explicit_bzero(buf, sizeof buf);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  return kOk;
}

// libldap connects, shakes hands and binds in calls that block: they run beside the waiting hook.
DirStatus LdapPool::Open(LDAP*& out) {
  return RunWaiting([&] { return OpenHere(out); });
}

DirStatus LdapPool::OpenHere(LDAP*& out) {
  LDAP* ld = nullptr;
  lastError_.clear();
  if (ldap_initialize(&ld, config_.source.c_str()) != LDAP_SUCCESS || ld == nullptr) {
    return Fail(kErrServer, "the URL cannot be used");
  }
  auto close = [&](DirStatus s) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return s;
  };
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
  struct timeval timeout = Timeout();
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
  if (!config_.caFile.empty()) {
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, config_.caFile.c_str());
    int isServer = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
  }
  if (config_.startTls) {
    int rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      DirStatus s = ConnectFailure(ld, rc, true);
      // A server that cannot be reached is that, not a TLS fault.
      if (s == kErrServerDown || s == kErrTimeout) return close(s);
      return close(s == kErrHostMismatch || s == kErrCertUntrusted ? s : kErrTls);
    }
  }
  int rc = LDAP_SUCCESS;
  if (!config_.sasl.empty()) {
    // EXTERNAL asks nothing of the user: the identity is the one the transport proves.
    rc = ldap_sasl_interactive_bind_s(
        ld, nullptr, "EXTERNAL", nullptr, nullptr, LDAP_SASL_QUIET,
        [](LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }, nullptr);
  } else if (!config_.bindDn.empty()) {
    std::string password;
    if (!config_.passwordFile.empty()) {
      if (DirStatus s = ReadPassword(password); s != kOk) return close(s);
    }
    struct berval cred {};
    cred.bv_val = password.data();
    cred.bv_len = password.size();
    rc = ldap_sasl_bind_s(ld, config_.bindDn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                          nullptr);
    explicit_bzero(password.data(), password.size());
  } else {
    // Anonymous: no bind; the first operation opens the connection, so check it now.
    const char* noAttrs[] = {LDAP_NO_ATTRS, nullptr};
    LDAPMessage* res = nullptr;
    rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", const_cast<char**>(noAttrs),
                           0, nullptr, nullptr, &timeout, 1, &res);
    if (res != nullptr) ldap_msgfree(res);
  }
  if (rc != LDAP_SUCCESS) return close(ConnectFailure(ld, rc, config_.startTls));
  out = ld;
  return kOk;
}

}  // namespace qm
