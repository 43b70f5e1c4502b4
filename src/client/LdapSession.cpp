// Opening, securing and binding connections, and lending them out.
#include "LdapSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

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
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_AUTH_METHOD_NOT_SUPPORTED:
      return kErrAuthFailed;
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

DirStatus LdapPool::Fail(const std::string& what) {
  std::fprintf(stderr, "quillmere: tree %s (%s): %s\n", config_.name.c_str(),
               config_.source.c_str(), what.c_str());
  return kErrServer;
}

DirStatus LdapPool::ReadPassword(std::string& password) {
  // Non-blocking, so that a FIFO or a device is refused instead of holding the tree switch.
  int fd = open(config_.passwordFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "quillmere: %s: cannot read the password file: %s\n",
                 config_.passwordFile.c_str(), std::strerror(errno));
    return kErrPasswordFile;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    std::fprintf(stderr, "quillmere: %s: the password file is not a regular file\n",
                 config_.passwordFile.c_str());
    return kErrPasswordFile;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != geteuid()) {
    close(fd);
    std::fprintf(stderr,
                 "quillmere: %s: refused: the password file must belong to you and be readable "
                 "by you alone (chmod 600)\n",
                 config_.passwordFile.c_str());
    return kErrInsecurePasswordFile;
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
    std::fprintf(stderr, "quillmere: %s: refused: a password file holds at most %zu bytes\n",
                 config_.passwordFile.c_str(), kMaxPasswordFile);
    return kErrPasswordFile;
  }
  password.assign(buf, n);
  explicit_bzero(buf, sizeof buf);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  return kOk;
}

DirStatus LdapPool::Open(LDAP*& out) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, config_.source.c_str()) != LDAP_SUCCESS || ld == nullptr) {
    return Fail("the URL cannot be used");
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
      std::fprintf(stderr, "quillmere: tree %s: StartTLS failed: %s\n", config_.name.c_str(),
                   ldap_err2string(rc));
      return close(Broken(rc) && rc != LDAP_CONNECT_ERROR ? MapLdapError(rc) : kErrTls);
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
  if (rc != LDAP_SUCCESS) {
    if (MapLdapError(rc) == kErrAuthFailed) {
      std::fprintf(stderr, "quillmere: tree %s: the server refused the login of %s\n",
                   config_.name.c_str(),
                   config_.bindDn.empty() ? "the SASL identity" : config_.bindDn.c_str());
    }
    return close(MapLdapError(rc));
  }
  out = ld;
  return kOk;
}

}  // namespace qm
