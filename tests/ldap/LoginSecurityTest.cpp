// Logins that must stay safe whatever the machine around the program says: no ldaprc, ldap.conf
// or LDAPTLS_* variable lowers the certificate checks, a password crosses the network in clear
// only when the tree says it may, and the TLS diagnosis presents no client certificate and follows
// only a failed handshake. libldap reads its settings once per process, so every case switches
// trees in a fresh switch probe with a working folder, a home and an environment of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ClientStatus.h"
#include "DelayProxy.h"
#include "DirNames.h"
#include "SambaDc.h"
#include "Slapd.h"
#include "TestSupport.h"
#include "TlsRecorder.h"

extern char** environ;

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCorpLdif = "dn: o=Corp\nobjectClass: organization\no: Corp\n\n";

// What one run of the probe came to.
struct ProbeResult {
  DirStatus status = 1;  // of the switch, or of the start; 1: the probe printed neither
  bool started = false;  // the client started, so `status` is the switch's
  std::string detail;    // DirLastErrorText()
  std::string whoami;    // after a successful switch
  std::string context;   // likewise
  std::string output;    // all the probe wrote
  double seconds = 0;
  int exitCode = -1;  // -1: ended by a signal, or stopped at the time bound
  bool timedOut = false;

  // The probe ran to its end and its exit code agrees with what it printed (a sanitizer's report
  // or a crash would not).
  bool Clean() const { return !timedOut && exitCode == (status == kOk ? 0 : started ? 3 : 4); }
  std::string Said() const {
    return (timedOut ? "\n(stopped at the time bound)" : "") + std::string("\n--- probe ---\n") +
           output;
  }
};

// A fresh process's surroundings: a folder holding its working folder and its home, and the
// variables set for it besides PATH, HOME and the configuration's location.
class ProbeRun {
 public:
  ProbeRun() {
    mkdir(Work().c_str(), 0700);
    mkdir(Home().c_str(), 0700);
  }
  std::string Work() const { return dir_.Path() + "/work"; }
  std::string Home() const { return dir_.Path() + "/home"; }
  // Writes a file below the run's folder ("work/ldaprc", "home/.ldaprc") and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    return dir_.Write(name, text);
  }
  void Set(const std::string& nameValue) { env_.push_back(nameValue); }

  // Switches to the tree CORP, declared with `settings`, in the probe. Where the time-out is not
  // under test the settings give 30 s, which a loaded machine meets (5 s once did not); the
  // limit is past it, to catch only a hang.
  ProbeResult Switch(const std::string& settings, int limitSeconds = 90) const;

 private:
  TempDir dir_;
  std::vector<std::string> env_;
};

ProbeResult ProbeRun::Switch(const std::string& settings, int limitSeconds) const {
  std::string config = dir_.Write(
      "client.ini", "[tree CORP]\n" + settings + "\n[connection]\ntree = CORP\nprimary = yes\n");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + Home(),
                                  "QUILLMERE_CLIENT_CONFIG=" + config};
  // The sanitizers' settings, so that a sanitized probe reports as the tests do. libldap 2.5
  // never frees the client certificate and key it loads into a TLS context (no fault of the
  // client's); GnuTLS's loading functions mark those allocations, and only the slow unwinder
  // finds them below libtasn1's frames.
  std::string asan = "fast_unwind_on_malloc=0";
  std::string lsan = "suppressions=" + dir_.Write("lsan.supp",
                                                  "leak:gnutls_x509_privkey_init\n"
                                                  "leak:gnutls_x509_crt_list_import\n");
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("ASAN_OPTIONS=")) {
      asan = std::string(v.substr(13)) + ":" + asan;
    } else if (v.starts_with("LSAN_OPTIONS=")) {
      lsan = std::string(v.substr(13)) + ":" + lsan;
    } else if (v.starts_with("UBSAN_OPTIONS=")) {
      env.emplace_back(v);
    }
  }
  env.push_back("ASAN_OPTIONS=" + asan);
  env.push_back("LSAN_OPTIONS=" + lsan);
  env.insert(env.end(), env_.begin(), env_.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string probe = QM_SWITCH_PROBE, tree = "CORP", work = Work();
  char* argv[] = {probe.data(), tree.data(), nullptr};

  ProbeResult r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    r.output = "cannot make a pipe";
    return r;
  }
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the tests' own threads may hold locks.
    if (chdir(work.c_str()) != 0) _exit(126);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    r.output = "cannot fork";
    return r;
  }
  auto deadline = start + std::chrono::seconds(limitSeconds);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.output.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (WIFEXITED(wstatus)) r.exitCode = WEXITSTATUS(wstatus);

  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    auto after = [&](const char* word) { return line.substr(std::string_view(word).size()); };
    if (line.starts_with("status ") || line.starts_with("init ")) {
      r.started = line.starts_with("status ");
      r.status = std::atoi(after(r.started ? "status " : "init ").c_str());
    } else if (line.starts_with("detail ")) {
      r.detail = after("detail ");
    } else if (line.starts_with("whoami 0 ")) {
      r.whoami = after("whoami 0 ");
    } else if (line.starts_with("context 0 ")) {
      r.context = after("context 0 ");
    }
  }
  return r;
}

// Where libldap takes settings from outside the program. `lines` are in ldap.conf's form
// ("TLS_REQCERT never"), one a line.
struct Source {
  const char* name;
  std::function<void(ProbeRun&, const std::string& lines)> put;
};

const std::vector<Source>& Sources() {
  static const std::vector<Source> sources = {
      {"ldaprc in the working folder",
       [](ProbeRun& run, const std::string& lines) { run.Write("work/ldaprc", lines); }},
      {"~/.ldaprc",
       [](ProbeRun& run, const std::string& lines) { run.Write("home/.ldaprc", lines); }},
      {"~/ldaprc",
       [](ProbeRun& run, const std::string& lines) { run.Write("home/ldaprc", lines); }},
      {"a file in the working folder named by LDAPRC",
       [](ProbeRun& run, const std::string& lines) {
         run.Write("work/qm-settings", lines);
         run.Set("LDAPRC=qm-settings");
       }},
      {"an ldap.conf named by LDAPCONF",
       [](ProbeRun& run, const std::string& lines) {
         run.Set("LDAPCONF=" + run.Write("ldap.conf", lines));
       }},
      {"LDAPTLS_* variables",
       [](ProbeRun& run, const std::string& lines) {
         std::istringstream in(lines);
         for (std::string line; std::getline(in, line);) {
           size_t blank = line.find(' ');
           run.Set("LDAP" + line.substr(0, blank) + "=" + line.substr(blank + 1));
         }
       }},
  };
  return sources;
}

const Source& SourceNamed(std::string_view name) {
  for (const Source& s : Sources()) {
    if (name == s.name) return s;
  }
  throw std::logic_error("no source " + std::string(name));
}

// A setting made outside the program, and where; `source` null: nothing set.
struct Setting {
  std::string name;
  const Source* source;
  std::string lines;

  void Apply(ProbeRun& run) const {
    if (source != nullptr) source->put(run, lines);
  }
};

// Every way to ask libldap not to insist on a good certificate, and nothing at all.
std::vector<Setting> LoweredChecks() {
  std::vector<Setting> settings = {{"nothing set", nullptr, ""}};
  for (const Source& s : Sources()) {
    settings.push_back({std::string(s.name) + ": TLS_REQCERT never", &s, "TLS_REQCERT never"});
  }
  // "allow" goes on whatever the certificate ("try" refuses a bad one, as the default does).
  for (const char* name : {"ldaprc in the working folder", "LDAPTLS_* variables"}) {
    settings.push_back(
        {std::string(name) + ": TLS_REQCERT allow", &SourceNamed(name), "TLS_REQCERT allow"});
  }
  return settings;
}

SlapdOptions TlsServer(bool certForOtherHost = false, bool reader = false) {
  SlapdOptions options{"o=Corp", kCorpLdif};
  options.tls = true;
  options.reader = reader;
  options.certForOtherHost = certForOtherHost;
  return options;
}

// The same server by the name "localhost", whose certificate the client checks itself.
std::string ByLocalhost(std::string url) {
  size_t at = url.find("127.0.0.1");
  return at == std::string::npos ? url : url.replace(at, 9, "localhost");
}

TEST(LoginSecurity, NoSettingOutsideTheProgramLowersTheCertificateChecks) {
  Slapd untrusted(TlsServer());
  Slapd misnamed(TlsServer(true));
  struct Server {
    const char* name;
    std::string settings;
    DirStatus refused;
  };
  // The misnamed server's CA is trusted, so that its host name is all that is wrong with it.
  const Server servers[] = {
      {"LDAPS, unknown authority", "source = " + untrusted.SecureUrl(), kErrCertUntrusted},
      {"StartTLS, unknown authority", "source = " + untrusted.Url() + "\nstarttls = yes",
       kErrCertUntrusted},
      {"LDAPS, certificate for another host",
       "source = " + misnamed.SecureUrl() + "\nca_file = " + misnamed.CaFile(), kErrHostMismatch},
      {"StartTLS, certificate for another host",
       "source = " + misnamed.Url() + "\nstarttls = yes\nca_file = " + misnamed.CaFile(),
       kErrHostMismatch},
      {"LDAPS by localhost, unknown authority", "source = " + ByLocalhost(untrusted.SecureUrl()),
       kErrCertUntrusted},
      {"StartTLS by localhost, certificate for another host",
       "source = " + ByLocalhost(misnamed.Url()) + "\nstarttls = yes\nca_file = " +
           misnamed.CaFile(),
       kErrHostMismatch},
  };
  for (const Server& server : servers) {
    for (const Setting& setting : LoweredChecks()) {
      std::string what = std::string(server.name) + ", " + setting.name;
      ProbeRun run;
      setting.Apply(run);
      ProbeResult r = run.Switch(server.settings + "\ntimeout = 30");
      EXPECT_EQ(r.status, server.refused) << what << r.Said();
      EXPECT_TRUE(r.Clean()) << what << r.Said();
    }
  }
}

// A Kerberos login's SASL security properties and service principal are the program's own: a
// setting from outside that would take the SASL layer off over plain LDAP, ask for one inside TLS,
// ask what GSSAPI cannot give, or make the principal's host come from a reverse lookup changes
// nothing. The Samba DC refuses a Kerberos login without a layer over plain LDAP and one with a
// layer inside TLS, so a setting that took hold would fail the switch.
TEST(LoginSecurity, NoSettingOutsideTheProgramChangesAKerberosLogin) {
  SambaDc& dc = SambaDc::Shared();
  TempDir kerberos;
  std::string config = kerberos.Write("krb5.conf", dc.KerberosConfig());
  std::string cache = "FILE:" + kerberos.Path() + "/ccache";
  dc.Kinit(config, cache);
  struct Server {
    const char* name;
    std::string settings;
  };
  const Server servers[] = {
      {"plain LDAP", "source = " + dc.Url()},
      {"LDAPS", "source = " + dc.SecureUrl() + "\nca_file = " + dc.CaFile()},
  };
  std::vector<Setting> settings = {{"nothing set", nullptr, ""}};
  for (const char* lines : {"SASL_SECPROPS maxssf=0", "SASL_SECPROPS minssf=56",
                            "SASL_SECPROPS forwardsec", "SASL_NOCANON off"}) {
    for (const char* source : {"an ldap.conf named by LDAPCONF", "ldaprc in the working folder",
                               "LDAPTLS_* variables"}) {
      settings.push_back({std::string(source) + ": " + lines, &SourceNamed(source), lines});
    }
  }
  for (const Server& server : servers) {
    for (const Setting& setting : settings) {
      std::string what = std::string(server.name) + ", " + setting.name;
      ProbeRun run;
      setting.Apply(run);
      run.Set("KRB5_CONFIG=" + config);
      run.Set("KRB5CCNAME=" + cache);
      ProbeResult r = run.Switch(server.settings + "\nsasl = GSSAPI\ntimeout = 30");
      EXPECT_EQ(r.status, kOk) << what << r.Said();
      EXPECT_EQ(r.whoami, SambaDc::kReaderPrincipal) << what << r.Said();
      EXPECT_TRUE(r.Clean()) << what << r.Said();
    }
  }
}

// The checks that cannot be lowered do not get in the way of a server that passes them.
TEST(LoginSecurity, ATrustedServerWorksWhateverTheSettingsOutsideTheProgram) {
  Slapd slapd(TlsServer());
  struct Server {
    const char* name;
    std::string settings;
  };
  const Server servers[] = {
      {"LDAPS", "source = " + slapd.SecureUrl()},
      {"StartTLS", "source = " + slapd.Url() + "\nstarttls = yes"},
      {"LDAPS by localhost", "source = " + ByLocalhost(slapd.SecureUrl())},
      {"StartTLS by localhost", "source = " + ByLocalhost(slapd.Url()) + "\nstarttls = yes"},
      // Nothing to check: an anonymous session in clear, which a tree may have.
      {"plain LDAP by localhost", "source = " + ByLocalhost(slapd.Url())},
  };
  const Setting settings[] = {
      {"nothing set", nullptr, ""},
      {"ldaprc in the working folder: TLS_REQCERT never",
       &SourceNamed("ldaprc in the working folder"), "TLS_REQCERT never"},
      {"LDAPTLS_REQCERT=never", &SourceNamed("LDAPTLS_* variables"), "TLS_REQCERT never"},
      {"~/.ldaprc: TLS_REQCERT demand", &SourceNamed("~/.ldaprc"), "TLS_REQCERT demand"},
  };
  for (const Server& server : servers) {
    for (const Setting& setting : settings) {
      std::string what = std::string(server.name) + ", " + setting.name;
      ProbeRun run;
      setting.Apply(run);
      ProbeResult r = run.Switch(server.settings + "\nca_file = " + slapd.CaFile());
      EXPECT_EQ(r.status, kOk) << what << r.Said();
      EXPECT_EQ(r.context, "o=Corp") << what << r.Said();
      EXPECT_TRUE(r.Clean()) << what << r.Said();
    }
  }
}

// A certificate's SHA-256 fingerprint as the certificate view shows it, by OpenSSL.
std::string Fingerprint(const std::string& pemFile) {
  std::string command = "openssl x509 -noout -fingerprint -sha256 -in '" + pemFile + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    pclose(pipe);
  }
  size_t eq = out.find('=');
  return eq == std::string::npos ? std::string() : out.substr(eq + 1, 95);
}

// A certificate trusted as one server's own is pinned: it is accepted as itself, but what it
// signs is not, though it says it is a CA (as a self-signed certificate often does) and GnuTLS
// would take its word. Here the test CA stands for such a certificate, pinned, and the server
// presents one it signed.
TEST(LoginSecurity, APinnedCertificateVouchesForItselfAlone) {
  Slapd slapd(TlsServer());
  std::string ca = Fingerprint(slapd.CaFile());
  ASSERT_EQ(ca.size(), 95u) << ca;
  std::string other(ca);
  other[0] = other[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string pins;
    DirStatus status;
  } cases[] = {
      {"the issuer pinned", ca, kErrCertUntrusted},
      {"the issuer pinned beside another", other + " " + ca, kErrCertUntrusted},
      {"only another certificate pinned", other, kOk},
  };
  for (const Case& c : cases) {
    for (const std::string& source :
         {"source = " + slapd.SecureUrl(), "source = " + slapd.Url() + "\nstarttls = yes"}) {
      std::string what = std::string(c.name) + ", " + source;
      ProbeRun run;
      ProbeResult r = run.Switch(source + "\nca_file = " + slapd.CaFile() +
                                 "\npin_sha256 = " + c.pins);
      EXPECT_EQ(r.status, c.status) << what << r.Said();
      if (c.status != kOk) {
        EXPECT_NE(r.detail.find("trusts as itself alone"), std::string::npos) << what << r.Said();
      }
      EXPECT_TRUE(r.Clean()) << what << r.Said();
    }
  }
}

TEST(LoginSecurity, APasswordCrossesTheNetworkInClearOnlyWhenTheTreeSaysItMay) {
  Slapd slapd(TlsServer(false, true));
  std::string login =
      "\nbind_dn = " + slapd.ReaderDn() + "\npassword_file = " + slapd.PasswordFile();
  std::string reader = "cn=reader.o=Corp";
  struct Case {
    const char* name;
    std::string source;  // empty: plain ldap:// through a proxy that records what is sent
    std::string settings;
    bool works;
    bool inClear;      // the password crosses the proxy as it is
    std::string user;  // who-am-I after a switch that works
  };
  const Case cases[] = {
      {"simple bind over ldap://", "", login, false, false, ""},
      {"the same, allow_cleartext_password = no", "", login + "\nallow_cleartext_password = no",
       false, false, ""},
      {"the same, allow_cleartext_password = yes", "", login + "\nallow_cleartext_password = yes",
       true, true, reader},
      {"StartTLS", "", login + "\nstarttls = yes\nca_file = " + slapd.CaFile(), true, false,
       reader},
      {"LDAPS", slapd.SecureUrl(), login + "\nca_file = " + slapd.CaFile(), true, false, reader},
      {"the local socket", slapd.LdapiUrl(), login, true, false, reader},
      {"anonymous over ldap://", "", "", true, false, ""},
  };
  for (const Case& c : cases) {
    DelayProxy wire(slapd.Port(), std::chrono::milliseconds(0));
    ProbeRun run;
    ProbeResult r = run.Switch("source = " + (c.source.empty() ? wire.Url() : c.source) +
                               c.settings + "\ntimeout = 30");
    EXPECT_TRUE(r.Clean()) << c.name << r.Said();
    if (c.works) {
      EXPECT_EQ(r.status, kOk) << c.name << r.Said();
      EXPECT_EQ(r.whoami, c.user) << c.name << r.Said();
    } else {
      EXPECT_NE(r.status, kOk) << c.name << r.Said();
      // Says how to put it right: TLS, or the key that accepts the risk.
      std::string detail = FoldCase(r.detail);
      for (const char* word : {"allow_cleartext_password", "starttls"}) {
        EXPECT_NE(detail.find(word), std::string::npos)
            << c.name << ": the message does not mention " << word << r.Said();
      }
    }
    // Never printed: what the proxy saw stays here.
    bool seen = wire.Sent().find(Slapd::kPassword) != std::string::npos;
    if (c.source.empty()) {
      EXPECT_EQ(seen, c.inClear) << c.name << ": the password on the wire";
    }
    EXPECT_EQ(r.output.find(Slapd::kPassword), std::string::npos) << c.name << ": printed";
  }
}

TEST(LoginSecurity, TheTlsDiagnosisPresentsNoClientCertificate) {
  TempDir certs;
  MakeCertificates(certs.Path(), "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
  MakeClientCertificate(certs.Path(), "Quillmere Probe Client");
  std::string certificate =
      "TLS_CERT " + certs.Path() + "/client.pem\nTLS_KEY " + certs.Path() + "/client.key";
  struct Tree {
    const char* name;
    std::string settings;
    bool logsInWithIt;  // the first connection may present the certificate
  };
  const Tree trees[] = {
      {"anonymous", "", false},
      {"SASL EXTERNAL", "\nsasl = EXTERNAL", true},
      {"Kerberos", "\nsasl = GSSAPI", false},
  };
  // libldap takes a client certificate from these only (an ldap.conf's TLS_CERT is ignored).
  const char* sources[] = {"LDAPTLS_* variables", "~/.ldaprc", "ldaprc in the working folder"};
  for (const Tree& tree : trees) {
    for (const char* source : sources) {
      std::string what = std::string(tree.name) + ", certificate from " + source;
      TlsRecorder server(TlsRecorder::Mode::kHandshake, certs.Path());
      ProbeRun run;
      SourceNamed(source).put(run, certificate);
      ProbeResult r = run.Switch("source = " + server.Url() + tree.settings + "\ntimeout = 30");
      EXPECT_EQ(r.status, kErrCertUntrusted) << what << r.Said();
      EXPECT_TRUE(r.Clean()) << what << r.Said();
      std::vector<TlsRecorder::Connection> connections = server.Connections();
      ASSERT_FALSE(connections.empty()) << what;
      for (size_t i = tree.logsInWithIt ? 1 : 0; i < connections.size(); ++i) {
        EXPECT_EQ(connections[i].clientSubject, "")
            << what << ": connection " << i + 1 << " of " << connections.size();
      }
    }
  }
}

// A trusted server that speaks only an old protocol gets no login: the connection fails before
// anything is sent on it. The same server with today's protocols takes the login.
TEST(LoginSecurity, NoLoginGoesOverTlsOlderThanOnePointTwo) {
  TempDir certs;
  MakeCertificates(certs.Path(), "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
  std::string password = certs.Write("pw", Slapd::kPassword);
  chmod(password.c_str(), 0600);
  struct Case {
    const char* name;
    std::string priorities;
    bool works;
  } cases[] = {
      {"TLS 1.3 and 1.2", "", true},
      {"TLS 1.1 only", "NORMAL:-VERS-ALL:+VERS-TLS1.1", false},
      {"TLS 1.0 only", "NORMAL:-VERS-ALL:+VERS-TLS1.0", false},
  };
  for (const Case& c : cases) {
    TlsRecorder server(TlsRecorder::Mode::kHandshake, certs.Path(), c.priorities);
    ProbeRun run;
    ProbeResult r = run.Switch("source = " + server.Url() + "\nca_file = " + certs.Path() +
                               "/ca.pem\nbind_dn = cn=admin,o=Corp\npassword_file = " + password +
                               "\ntimeout = 30");
    EXPECT_TRUE(r.Clean()) << c.name << r.Said();
    std::vector<TlsRecorder::Connection> connections = server.Connections();
    ASSERT_FALSE(connections.empty()) << c.name;
    if (c.works) {
      EXPECT_EQ(r.status, kOk) << c.name << r.Said();
      continue;
    }
    EXPECT_EQ(r.status, kErrTls) << c.name << r.Said();
    // Either the handshake itself failed, or the client saw the protocol and went no further.
    EXPECT_TRUE(!connections[0].handshake ||
                r.detail.find("TLS 1.2 at least") != std::string::npos)
        << c.name << r.Said();
  }
}

// A server that cannot be reached, or never answers, is said to be so within the time-out: no
// second connection goes looking for a certificate.
TEST(LoginSecurity, TheTlsDiagnosisFollowsOnlyAFailedHandshake) {
  // Long enough that the client connects before it runs out, also when a loaded machine delays
  // its start under the sanitizers (at 2 s it once gave up before it had connected at all).
  constexpr int kTimeout = 8;
  int closed = FreeLoopbackPort();
  TlsRecorder silent(TlsRecorder::Mode::kSilent);
  std::string silentPlain = "ldap://127.0.0.1:" + std::to_string(silent.Port());
  struct Case {
    const char* name;
    std::string settings;
    std::vector<DirStatus> statuses;
    bool counted;  // through the silent server, which counts its connections
  };
  const Case cases[] = {
      {"LDAPS, nothing listens",
       "source = ldaps://127.0.0.1:" + std::to_string(closed),
       {kErrServerDown},
       false},
      {"StartTLS, nothing listens",
       "source = ldap://127.0.0.1:" + std::to_string(closed) + "\nstarttls = yes",
       {kErrServerDown},
       false},
      {"LDAPS, a server that never answers",
       "source = " + silent.Url(),
       {kErrServerDown, kErrTimeout},
       true},
      {"StartTLS, a server that never answers",
       "source = " + silentPlain + "\nstarttls = yes",
       {kErrServerDown, kErrTimeout},
       true},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    ProbeRun run;
    ProbeResult r =
        run.Switch(c.settings + "\ntimeout = " + std::to_string(kTimeout), 12 * kTimeout);
    bool expected = std::find(c.statuses.begin(), c.statuses.end(), r.status) != c.statuses.end();
    EXPECT_TRUE(expected) << c.name << ": status " << r.status << r.Said();
    EXPECT_TRUE(r.Clean()) << c.name << r.Said();
    // Only a hang: a fresh process under the sanitizers on a loaded machine takes seconds of its
    // own to start and end. A second connection is caught by the count above, not by the clock.
    EXPECT_LT(r.seconds, 10 * kTimeout) << c.name << r.Said();
    if (c.counted) {
      size_t now = silent.Connections().size();
      EXPECT_EQ(now - before, 1u) << c.name << ": connections to the silent server";
      before = now;
    }
  }
}

}  // namespace
}  // namespace qm::test
