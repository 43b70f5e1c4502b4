// Opening, securing and binding connections, and lending them out.
#include "LdapSession.h"

#include <fcntl.h>
#include <sasl/sasl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "DirNames.h"
#include "LdapConnect.h"
#include "LdapOwners.h"
#include "LdapSearch.h"
#include "LdapTls.h"
#include "SafeText.h"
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
    case LDAP_USER_CANCELLED:
      return kErrCancelled;
    case LDAP_REFERRAL:
      return kErrReferral;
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
  return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT ||
         rc == LDAP_USER_CANCELLED;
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

LdapPool::LdapPool(TreeConfig config)
    : config_(std::move(config)), urls_(SourceUrls(config_)) {}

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
  if (!Connected() && !given_) password_.Wipe();
}

DirStatus LdapPool::Fail(DirStatus status, const std::string& what) {
  lastError_ = what;
  std::fprintf(stderr, "quillmere: tree %s (%s): %s\n", config_.name.c_str(),
               config_.source.c_str(), what.c_str());
  return status;
}

namespace {

// What opening one connection came to, shared by the caller and the thread that does the
// blocking work: when the caller stops waiting, the thread finishes alone and the handle it made
// is closed when the last of the two lets go.
struct OpenJob {
  explicit OpenJob(TreeConfig c) : config(std::move(c)) {}
  const TreeConfig config;
  std::atomic<LDAP*> opening{nullptr};  // the handle while the thread works on it
  std::atomic<bool> abandoned{false};    // the caller stopped waiting
  // When the step under way began (connecting, StartTLS, the login, the diagnosis): each step
  // may take the time-out, and no more.
  std::atomic<std::chrono::steady_clock::time_point> stepStarted{std::chrono::steady_clock::now()};
  void Step() { stepStarted = std::chrono::steady_clock::now(); }
  HandleOwner handle;
  Secret password;  // for a simple bind without a password file; wiped once sent
  DirStatus status = kErrServer;
  std::string message;

  DirStatus Fail(DirStatus s, std::string what) {
    status = s;
    message = std::move(what);
    return s;
  }
};

// libldap's own words on the last failure of a connection, where it has any: often the server's,
// so made safe to show before they join a message.
std::string Diagnostic(LDAP* ld) {
  LdapStringOwner text;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, text.out());
  return text ? SafeText(text.get()) : std::string();
}

bool Mentions(const std::string& text, const char* word) {
  return FoldCase(text).find(word) != std::string::npos;
}

bool UsesLdaps(const TreeConfig& config) {
  return StartsWithNoCase(config.source, "ldaps://");
}

DirStatus ReadPassword(OpenJob& job, std::string& password) {
  const std::string& file = job.config.passwordFile;
  // Non-blocking, so that a FIFO or a device is refused instead of holding the tree switch.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return job.Fail(kErrPasswordFile,
                    file + ": cannot read the password file: " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return job.Fail(kErrPasswordFile, file + ": the password file is not a regular file");
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != geteuid()) {
    close(fd);
    return job.Fail(kErrInsecurePasswordFile,
                    file +
                        ": refused: the password file must belong to you and be readable by you "
                        "alone (chmod 600)");
  }
  // One byte more than allowed, to tell a long file from one that just fits.
  char buf[LdapPool::kMaxPasswordFile + 1];
  size_t n = 0;
  while (n < sizeof buf) {
    ssize_t got = read(fd, buf + n, sizeof buf - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      explicit_bzero(buf, sizeof buf);
      return job.Fail(kErrPasswordFile, file + ": cannot read the password file");
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  close(fd);
  if (n > LdapPool::kMaxPasswordFile) {
    explicit_bzero(buf, sizeof buf);
    return job.Fail(kErrPasswordFile, file + ": refused: a password file holds at most " +
                                          std::to_string(LdapPool::kMaxPasswordFile) + " bytes");
  }
  password.assign(buf, n);
  explicit_bzero(buf, sizeof buf);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  // As at the prompt: a bind with the DN and no password is no login, servers take it as
  // anonymous, and every count would look like the login's.
  if (password.empty()) {
    return job.Fail(kErrPasswordFile, file + ": refused: the password file is empty, and an empty "
                                             "password is not sent (the server would take it as "
                                             "anonymous)");
  }
  return kOk;
}

// A failure to set up the connection or to log in, told as the user can act on it.
DirStatus ConnectFailure(OpenJob& job, int rc, bool tlsStarted) {
  const TreeConfig& config = job.config;
  std::string reason = job.handle ? Diagnostic(job.handle.get()) : std::string();
  std::string because = reason.empty() ? std::string(ldap_err2string(rc)) : reason;
  bool tls = tlsStarted || UsesLdaps(config);
  // libldap does not say why a handshake failed: look at the certificate ourselves. Only a
  // handshake that failed is looked into, not a server that could not be reached or did not
  // answer, which a second connection would only wait for again.
  bool handshakeFailed =
      job.handle && WasConnected(job.handle.get()) &&
      (rc == LDAP_CONNECT_ERROR || (rc == LDAP_SERVER_DOWN && !tlsStarted));
  if (tls && handshakeFailed && !job.abandoned) {
    job.Step();
    TlsDiagnosis why = DiagnoseTls(config);
    if (why.status == kErrHostMismatch) {
      return job.Fail(kErrHostMismatch, "the server's certificate does not name the host in " +
                                            config.source + " (" + why.reason + ")");
    }
    if (why.status == kErrCertUntrusted) {
      return job.Fail(kErrCertUntrusted, "the server's certificate is not trusted (" +
                                             why.reason + "); name its CA with ca_file");
    }
    return job.Fail(kErrTls, "the secure connection could not be established" +
                                 (reason.empty() ? std::string() : ": " + reason));
  }
  switch (MapLdapError(rc)) {
    case kErrTlsRequired:
      if (config.login == LoginMethod::kSaslGssapi && TransportProtected(config)) {
        // Samba before 4.20 wants a SASL layer even inside TLS, where the client asks for none.
        return job.Fail(kErrTlsRequired,
                        "the server wants a Kerberos login to protect the session itself, "
                        "which it does over plain ldap:// without starttls (" +
                            because + ")");
      }
      return job.Fail(kErrTlsRequired,
                      "the server requires an encrypted connection for this login: use ldaps:// "
                      "or starttls = yes (" +
                          because + ")");
    case kErrAuthFailed:
      return job.Fail(kErrAuthFailed,
                      "the server refused the login of " +
                          (!config.bindDn.empty()                     ? config.bindDn
                           : config.login == LoginMethod::kSaslGssapi ? "your Kerberos identity"
                                                                      : "the SASL identity") +
                          " (" + because + ")");
    case kErrServerDown:
      if (tls && (Mentions(reason, "tls") || Mentions(reason, "ssl"))) {
        return job.Fail(kErrTls, "the secure connection failed: " + reason);
      }
      return job.Fail(kErrServerDown, config.source + " cannot be reached (" + because + ")");
    case kErrTimeout:
      return job.Fail(kErrTimeout, config.source + " did not answer within " +
                                       std::to_string(config.timeoutSeconds) + " s");
    default:
      return job.Fail(MapLdapError(rc), because);
  }
}

// Answers every question a SASL mechanism asks with its default, or nothing.
int NoAnswers(LDAP*, unsigned, void*, void* prompts) {
  for (auto* p = static_cast<sasl_interact_t*>(prompts); p != nullptr && p->id != SASL_CB_LIST_END;
       ++p) {
    p->result = p->defresult != nullptr ? p->defresult : "";
    p->len = static_cast<unsigned>(std::strlen(static_cast<const char*>(p->result)));
  }
  return LDAP_SUCCESS;
}

// A Kerberos login that failed before the server could judge it: the GSSAPI library's words
// (which Cyrus SASL passes on) told as what the user can do about it. False when the failure is
// not one of these, for the ordinary account of a failed login.
bool KerberosFailure(OpenJob& job, int rc) {
  if (rc != LDAP_LOCAL_ERROR && rc != LDAP_AUTH_UNKNOWN && rc != LDAP_OTHER) return false;
  std::string reason = job.handle ? Diagnostic(job.handle.get()) : std::string();
  bool kerberos = Mentions(reason, "gss") || Mentions(reason, "kerberos");
  // The Kerberos library's own words, without the layers that wrapped them.
  for (const char* wrapper : {"GSSAPI Error: ", "Minor code may provide more information ("}) {
    if (size_t at = reason.find(wrapper); at != std::string::npos) {
      reason.erase(0, at + std::strlen(wrapper));
      if (wrapper[std::strlen(wrapper) - 1] == '(' && !reason.empty()) reason.pop_back();
    }
  }
  const std::string& source = job.config.source;
  if (Mentions(reason, "no kerberos credentials") || Mentions(reason, "no credentials cache") ||
      Mentions(reason, "credentials cache file") || Mentions(reason, "no credentials were")) {
    job.Fail(kErrNoTicket,
             "no Kerberos ticket: run kinit, then switch to the tree again (" + reason + ")");
  } else if (Mentions(reason, "expired")) {
    job.Fail(kErrNoTicket,
             "the Kerberos ticket has expired: run kinit, then switch to the tree "
             "again (" +
                 reason + ")");
  } else if (Mentions(reason, "not found in kerberos database") ||
             Mentions(reason, "server not found") || Mentions(reason, "principal unknown")) {
    job.Fail(kErrKerberos, "the Kerberos KDC does not know the server of " + source +
                               ": name it in the URL as its service principal does (ldap/<host "
                               "name>), not by an address or an alias (" +
                               reason + ")");
  } else if (Mentions(reason, "cannot contact any kdc") || Mentions(reason, "cannot find kdc")) {
    job.Fail(kErrKerberos, "no Kerberos KDC of the realm can be reached (" + reason + ")");
  } else if (Mentions(reason, "clock skew")) {
    job.Fail(kErrKerberos, "this computer's clock and the KDC's differ too much (" + reason + ")");
  } else if (Mentions(reason, "no worthy mech") || Mentions(reason, "no mechanism available")) {
    job.Fail(kErrKerberos,
             "Cyrus SASL offers no GSSAPI login here: is its GSSAPI module "
             "installed (Debian: libsasl2-modules-gssapi-mit)? (" +
                 reason + ")");
  } else if (kerberos) {
    job.Fail(kErrKerberos, "the Kerberos login to " + source + " failed (" + reason + ")");
  } else {
    return false;
  }
  return true;
}

// Opens, secures and binds one connection; blocks, and runs beside the caller's wait.
void OpenOn(OpenJob& job) {
  const TreeConfig& config = job.config;
  std::string error;
  if (int rc = MakeHandle(config, HandlePurpose::kSession, job.handle, error); rc != LDAP_SUCCESS) {
    job.Fail(rc == LDAP_PARAM_ERROR ? kErrServer : kErrTls, error);
    return;
  }
  LDAP* ld = job.handle.get();
  job.opening = ld;
  job.Step();
  if (config.startTls) {
    int rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      DirStatus s = ConnectFailure(job, rc, true);
      // A server that cannot be reached is that, not a TLS fault.
      if (s != kErrServerDown && s != kErrTimeout && s != kErrHostMismatch &&
          s != kErrCertUntrusted) {
        job.status = kErrTls;
      }
      return;
    }
  }
  if (UsesLdaps(config)) {
    // Connected and secured before the login, so the protocol can be looked at first.
    if (int rc = ldap_connect(ld); rc != LDAP_SUCCESS) {
      ConnectFailure(job, rc, false);
      return;
    }
  }
  if (std::string version; OldTls(ld, version)) {
    job.Fail(kErrTls, "the server offers only " + version + "; TLS 1.2 at least is required");
    return;
  }
  if (std::string why; CheckPins(ld, config, why) != kOk) {
    job.Fail(kErrCertUntrusted, why);
    return;
  }
  int rc = LDAP_SUCCESS;
  job.Step();
  switch (config.login) {
    case LoginMethod::kSaslExternal:
      // EXTERNAL asks nothing of the user: the identity is the one the transport proves.
      rc = ldap_sasl_interactive_bind_s(
          ld, nullptr, "EXTERNAL", nullptr, nullptr, LDAP_SASL_QUIET,
          [](LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }, nullptr);
      break;
    case LoginMethod::kSaslGssapi:
      // The ticket in the user's credentials cache; no name is asked for, so the server takes
      // the ticket's own.
      rc = ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                        NoAnswers, nullptr);
      if (rc != LDAP_SUCCESS && KerberosFailure(job, rc)) return;
      break;
    case LoginMethod::kSimple: {
      if (config.password == PasswordSource::kFile) {
        std::string text;
        DirStatus read = ReadPassword(job, text);
        job.password = Secret(std::move(text));
        if (read != kOk) return;
      }
      struct berval cred {};
      cred.bv_val = const_cast<char*>(job.password.Text().data());
      cred.bv_len = job.password.Text().size();
      rc = ldap_sasl_bind_s(ld, config.bindDn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                            nullptr);
      job.password.Wipe();
      break;
    }
    case LoginMethod::kAnonymous: {
      // No bind: the first operation opens the connection, so check it now.
      struct timeval timeout = {config.timeoutSeconds, 0};
      MessageOwner res;
      rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)",
                             const_cast<char**>(kNoAttrs), 0, nullptr, nullptr, &timeout, 1,
                             res.out());
      break;
    }
  }
  if (rc != LDAP_SUCCESS) {
    ConnectFailure(job, rc, config.startTls);
    return;
  }
  job.status = kOk;
}

}  // namespace

DirStatus LdapPool::ObtainPassword(const std::string& problem, bool& remember) {
  remember = false;
  std::string key = KeyringKey(config_.name, config_.bindDn);
  Keyring* keyring = CurrentKeyring();
  PasswordRequest request{config_.name, config_.source, config_.bindDn, problem, false, {}};
  request.keyringUsable = keyring != nullptr && keyring->Available(request.keyringNote);
  if (keyring == nullptr) request.keyringNote = "no desktop keyring is set up for this program";
  if (config_.password == PasswordSource::kKeyring && problem.empty() && request.keyringUsable) {
    std::string why;
    switch (keyring->Read(key, password_, why)) {
      case Keyring::Found::kYes:
        if (!password_.Empty()) return kOk;
        // Not sent, as an empty one typed at the prompt is not.
        request.problem = "the desktop keyring holds an empty password for this login";
        break;
      case Keyring::Found::kNo:
        request.problem = "the desktop keyring holds no password for this login";
        break;
      case Keyring::Found::kUnavailable:
        request.keyringUsable = false;
        request.keyringNote = why;
        break;
    }
  }
  PasswordAnswer answer;
  while (true) {
    if (!AskPassword(request, answer)) {
      return Fail(kErrAuthFailed, problem.empty() ? "no password was given for " + config_.bindDn
                                                  : problem);
    }
    if (!answer.password.Empty()) break;
    // A bind with an empty password is no login: servers take it as anonymous.
    request.problem = "an empty password is not sent: the server would take it as anonymous";
  }
  password_ = std::move(answer.password);
  remember = answer.remember && request.keyringUsable;
  return kOk;
}

DirStatus LdapPool::Open(LDAP*& out) {
  lastError_.clear();
  if (config_.login == LoginMethod::kSimple) {
    // Before anyone is asked for a password that could not be sent anywhere.
    bool protectedSomewhere = false;
    for (const std::string& url : urls_) {
      TreeConfig one = config_;
      one.source = url;
      protectedSomewhere = protectedSomewhere || ProtectsPasswords(one);
    }
    if (!protectedSomewhere) {
      return Fail(kErrCleartextPassword,
                  "refused to send the password of " + config_.bindDn + " over " + config_.source +
                      ", which is not encrypted: use ldaps://, starttls = yes or ldapi://, or, "
                      "for a lab server only, allow_cleartext_password = yes");
    }
  }
  if (config_.login != LoginMethod::kSimple || config_.password == PasswordSource::kFile) {
    return OpenOnce(out, Secret());
  }
  // A password the user gives is tried until the server takes it or the user gives up.
  std::string problem;
  if (given_ && password_.Empty()) {
    return Fail(kErrAuthFailed, "no password was given for " + config_.bindDn);
  }
  while (true) {
    bool remember = false;
    if (password_.Empty() && !given_) {
      if (DirStatus s = ObtainPassword(problem, remember); s != kOk) return s;
    }
    DirStatus s = OpenOnce(out, password_);
    if (s == kOk) {
      if (remember) {
        std::string why;
        if (!CurrentKeyring()->Write(KeyringKey(config_.name, config_.bindDn), password_, why)) {
          std::fprintf(stderr, "quillmere: tree %s: the password was not remembered: %s\n",
                       config_.name.c_str(), why.c_str());
        }
      }
      return kOk;
    }
    if (given_ || s != kErrAuthFailed) return s;
    password_.Wipe();
    problem = lastError_;
  }
}

// The server connected to first; while it has connections open, new ones go there too, so that
// one walk does not read two replicas at different moments of their replication. One that is
// down or silent is passed over for the next in order.
DirStatus LdapPool::OpenOnce(LDAP*& out, const Secret& password) {
  if (!Connected()) server_.clear();
  std::vector<std::string> order;
  if (!server_.empty()) order.push_back(server_);
  for (const std::string& url : urls_) {
    if (url != server_) order.push_back(url);
  }
  std::string passed;  // replicas passed over, and why
  DirStatus status = kErrServerDown;
  for (const std::string& url : order) {
    status = OpenTo(url, password.Copy(), out);
    if (status == kOk) {
      server_ = url;
      return kOk;
    }
    // One that the password may not be sent to is passed over as well: another may take it.
    if (status != kErrServerDown && status != kErrTimeout && status != kErrCleartextPassword) {
      return status;
    }
    if (order.size() > 1) passed += (passed.empty() ? "" : "; ") + lastError_;
  }
  if (!passed.empty()) lastError_ = "no replica answered: " + passed;
  return status;
}

DirStatus LdapPool::OpenTo(const std::string& url, Secret password, LDAP*& out) {
  lastError_.clear();
  TreeConfig config = config_;
  config.source = url;
  if (config.login == LoginMethod::kSimple && !ProtectsPasswords(config)) {
    return Fail(kErrCleartextPassword,
                "refused to send the password of " + config.bindDn + " over " + url +
                    ", which is not encrypted: use ldaps://, starttls = yes or ldapi://, or, for "
                    "a lab server only, allow_cleartext_password = yes");
  }
  auto job = std::make_shared<OpenJob>(config);
  job->password = std::move(password);
  // Connecting, the TLS handshake, StartTLS, the login and the TLS diagnosis each wait at most the
  // time-out (libldap does not bound a handshake itself), and all of them together no longer
  // than they could one after the other.
  Deadline deadline = Deadline::InSeconds(5 * config_.timeoutSeconds + 1);
  const auto step = std::chrono::seconds(config_.timeoutSeconds) + std::chrono::milliseconds(250);
  auto overdue = [job, step] {
    auto started = job->stepStarted.load();
    if (LDAP* ld = job->opening.load()) {
      if (auto connected = ConnectedAt(ld); connected && *connected > started) started = *connected;
    }
    return std::chrono::steady_clock::now() - started > step;
  };
  auto work = [job] {
    OpenOn(*job);
    if (LDAP* ld = job->opening.exchange(nullptr)) ForgetSocket(ld);
  };
  WaitEnd end = RunBeside(work, deadline, overdue);
  if (end != WaitEnd::kDone) {
    // The thread finishes alone; ending its connection makes it finish now.
    job->abandoned = true;
    if (LDAP* ld = job->opening.load()) EndConnecting(ld);
  }
  switch (end) {
    case WaitEnd::kStopped:
      lastError_ = "cancelled";
      return kErrCancelled;
    case WaitEnd::kTimedOut:
      return Fail(kErrTimeout, url + " did not answer within the time-out");
    case WaitEnd::kDone:
      break;
  }
  if (job->status != kOk) return Fail(job->status, job->message);
  out = job->handle.release();
  return kOk;
}

}  // namespace qm
