// Opening, securing and logging in one connection, beside the caller's wait.
#include "LdapLogin.h"

#include <fcntl.h>
#include <sasl/sasl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "DirNames.h"
#include "LdapConnect.h"
#include "LdapErrors.h"
#include "LdapSearch.h"
#include "LdapTls.h"
#include "SafeText.h"

namespace qm {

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
  char buf[kMaxPasswordFile + 1];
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
  if (n > kMaxPasswordFile) {
    explicit_bzero(buf, sizeof buf);
    return job.Fail(kErrPasswordFile, file + ": refused: a password file holds at most " +
                                          std::to_string(kMaxPasswordFile) + " bytes");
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
    TlsDiagnosis why = DiagnoseTls(config, job.opening);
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

// Opens, secures and binds the job's handle; blocks, and runs beside the caller's wait.
void OpenOn(OpenJob& job) {
  const TreeConfig& config = job.config;
  std::string error;
  // Here, beside the caller's wait: a TLS context reads its CA bundle, which takes a while.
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
  std::string peerProblem;
  if (DirStatus peer = CheckPeer(ld, config, peerProblem); peer != kOk) {
    job.Fail(peer, peerProblem);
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
    case LoginMethod::kAnonymous:
      // No bind: the first operation opens the connection, so check it now.
      rc = ProbeRoot(ld, {config.timeoutSeconds, 0});
      break;
  }
  if (rc != LDAP_SUCCESS) {
    ConnectFailure(job, rc, config.startTls);
    return;
  }
  job.status = kOk;
}


}  // namespace

DirStatus OpenConnection(const TreeConfig& config, Secret password, const Waits& waits,
                         BesideWork& beside, HandleOwner& out, std::string& error) {
  InitLdapLibrary();
  auto job = std::make_shared<OpenJob>(config);
  job->password = std::move(password);
  // Connecting, the TLS handshake, StartTLS, the login and the TLS diagnosis each wait at most the
  // time-out (libldap does not bound a handshake itself), and all of them together no longer
  // than they could one after the other.
  Deadline deadline = Deadline::InSeconds(5 * config.timeoutSeconds + 1);
  const auto step = std::chrono::seconds(config.timeoutSeconds) + std::chrono::milliseconds(250);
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
  // Ending its connection makes the thread finish now, once it has one; before that, the network
  // time-out bounds its connecting.
  auto interrupt = [job] {
    job->abandoned = true;
    if (LDAP* ld = job->opening.load()) EndConnecting(ld);
  };
  WaitEnd end = beside.Run(waits, work, interrupt, deadline, overdue);
  switch (end) {
    case WaitEnd::kStopped:
      error = "cancelled";
      return kErrCancelled;
    case WaitEnd::kTimedOut:
      error = config.source + " did not answer within the time-out";
      return kErrTimeout;
    case WaitEnd::kDone:
      break;
  }
  if (job->status != kOk) {
    error = job->message;
    return job->status;
  }
  out = std::move(job->handle);
  return kOk;
}

}  // namespace qm
