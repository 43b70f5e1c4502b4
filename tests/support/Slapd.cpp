/*
 * Runs a real slapd for the tests, on loopback ports and on a directory of its own. The
 * constructor writes slapd.conf, loads the data offline with slapadd and then calls Start, which
 * forks slapd and returns once its port accepts connections. pid_ carries the state between the
 * methods: above 0 a child is there to be signalled and reaped, and -1 means none, which turns
 * Freeze, Thaw, Kill and Stop into no-ops. Setup and start-up failures are thrown as
 * std::runtime_error, with the tool's output or the log's path.
 */
#include "Slapd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qm::test {

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";

}  // namespace

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the number is not reserved and is meant for use straight away.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool LoopbackAccepts(int port) {
  return Accepts("127.0.0.1", port);
}

// The URL, DN and password file are put in single quotes and so must not contain one; `arguments`
// reaches the shell as written. With empty input no -f is given, and a tool that needs input would
// then read standard input. Any status but 0 throws, with both output streams in the message.
std::string RunLdapTool(const std::string& tool, const std::string& url, const std::string& bindDn,
                        const std::string& passwordFile, const std::string& arguments,
                        const std::string& input, const std::string& what) {
  TempDir dir;
  std::string command =
      tool + " -x -H '" + url + "' -D '" + bindDn + "' -y '" + passwordFile + "' " + arguments;
  if (!input.empty()) command += " -f " + dir.Write("input.ldif", input);
  std::string log = dir.Path() + "/output";
  int status = std::system((command + " > " + log + " 2>&1").c_str());
  std::string output = ReadFileText(log);
  if (status != 0) throw std::runtime_error(what + " failed (" + tool + "):\n" + output);
  return output;
}

void Slapd::Modify(const std::string& ldif) const {
  // With -a, a record without a changetype is added as a new entry; one that names its changetype
  // is carried out as written.
  RunLdapTool("ldapmodify", Url(), AdminDn(), PasswordFile(), "-a", ldif, "changing " + Suffix());
}

std::string Slapd::LdapiUrl() const {
  std::string path = dir_.Path() + "/ldapi";
  std::string encoded;
  for (char c : path) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  return "ldapi://" + encoded;
}

Slapd::Slapd(SlapdOptions options) : options_(std::move(options)) {
  const std::string& d = dir_.Path();
  std::string conf =
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/inetorgperson.schema\n"
      "include /etc/ldap/schema/nis.schema\n"
      "pidfile " +
      d + "/slapd.pid\nargsfile " + d +
      "/slapd.args\n"
      "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
  if (options_.syncprov) conf += "moduleload syncprov\n";
  if (options_.ppolicy) conf += "moduleload ppolicy\n";
  if (options_.sizeLimit > 0) conf += "sizelimit " + std::to_string(options_.sizeLimit) + "\n";
  // Simple binds then need a security strength of at least 64, so they are refused on the plain
  // port, while TLS connections can meet it.
  if (options_.tlsForLogins) conf += "security simple_bind=64\n";
  // A certificate for the other host makes the name check fail in a client that connects to
  // 127.0.0.1.
  if (options_.tls) {
    MakeCertificates(
        d, options_.certForOtherHost ? "elsewhere.example" : "127.0.0.1",
        options_.certForOtherHost ? "DNS:elsewhere.example" : "IP:127.0.0.1,DNS:localhost");
    conf += "TLSCACertificateFile " + d + "/ca.pem\nTLSCertificateFile " + d +
            "/server.pem\nTLSCertificateKeyFile " + d + "/server.key\n";
  }
  // The inner database comes first: slapd serves a DN from the first database whose suffix holds
  // it.
  if (!options_.innerSuffix.empty()) {
    conf += "database mdb\nmaxsize 1073741824\nsuffix \"" + options_.innerSuffix +
            "\"\ndirectory " + d + "/db2\naccess to * by * read\n";
    mkdir((d + "/db2").c_str(), 0700);
  }
  // Directives after a "database" line belong to that database, so everything up to the overlays
  // applies to the main suffix. The first access rule that matches decides: userPassword must come
  // before the general rule, or everyone could read it. "anonymous auth" lets a bind check the
  // password without revealing it. The rootdn is not bound by these rules.
  conf += "database mdb\nmaxsize 1073741824\nsuffix \"" + options_.suffix + "\"\n" + "rootdn \"" +
          AdminDn() + "\"\nrootpw " + kPassword + "\n" + "directory " + d +
          "/db\n"
          "access to attrs=userPassword by anonymous auth by * none\n"
          "access to * by * read\n";
  if (options_.syncprov) {
    // The checkpoint writes the context's CSN at once, so a cookie survives a restart.
    conf += "index entryCSN,entryUUID eq\noverlay syncprov\nsyncprov-checkpoint 1 1\n";
    if (options_.sessionLog > 0) {
      conf += "syncprov-sessionlog " + std::to_string(options_.sessionLog) + "\n";
    }
  }
  // This must follow the syncprov settings, since overlay directives go to the overlay named last.
  if (options_.ppolicy) conf += "overlay ppolicy\n";
  dir_.Write("slapd.conf", conf);
  mkdir((d + "/db").c_str(), 0700);
  // Loaded once: a benchmark's million entries need not stay in the process that measures.
  std::string ldif = std::move(options_.ldif);
  // A moved-from string has no specified content, so it is emptied explicitly.
  options_.ldif = std::string();
  if (options_.reader) {
    // The leading newline makes the blank line that separates records, provided the given LDIF
    // already ends with a newline.
    ldif += "\ndn: " + ReaderDn() +
            "\nobjectClass: person\ncn: reader\nsn: reader\nuserPassword: " + kPassword + "\n\n";
  }
  dir_.Write("data.ldif", ldif);
  // slapadd writes the database files directly, so it must finish before slapd starts. -b picks
  // the database by suffix; the first in the file would be the inner one when there is one.
  if (std::system((std::string(kSlapadd) + " -q -f " + d + "/slapd.conf -b \"" + options_.suffix +
                   "\" -l " + d + "/data.ldif > " + d + "/slapadd.log 2>&1")
                      .c_str()) != 0) {
    throw std::runtime_error("slapadd failed: " + ReadFileText(d + "/slapadd.log", 2000));
  }
  if (!options_.innerSuffix.empty()) {
    dir_.Write("inner.ldif", options_.innerLdif);
    Run(std::string(kSlapadd) + " -q -f " + d + "/slapd.conf -b \"" + options_.innerSuffix +
        "\" -l " + d + "/inner.ldif > " + d + "/slapadd-inner.log 2>&1");
  }
  // The LDAP tools' -y takes the whole file as the password, so a trailing newline would become
  // part of it.
  std::string pw = dir_.Write("password", kPassword);
  chmod(pw.c_str(), 0600);
  Start();
}

// Ports are chosen anew at each start, so one noted before a restart no longer holds. The data
// directory and the appended log carry over.
void Slapd::Start() {
  port_ = FreeLoopbackPort();
  std::string urls = Url() + "/ " + LdapiUrl() + "/";
  if (options_.tls) {
    securePort_ = FreeLoopbackPort();
    urls.append(" ").append(SecureUrl()).append("/");
  }
  std::string conf = dir_.Path() + "/slapd.conf";
  std::string log = dir_.Path() + "/slapd.log";
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    // -d, even with 0, keeps slapd from detaching, so pid_ stays the process that the other
    // methods signal and wait for.
    execl(kSlapd, "slapd", "-f", conf.c_str(), "-h", urls.c_str(), "-d", "0", nullptr);
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!LoopbackAccepts(port_)) {
    int status = 0;
    // WNOHANG notices a child that exits early, for instance on a bad configuration, without
    // sitting out the 15 seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      throw std::runtime_error("slapd did not start; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// While slapd is stopped, the kernel can still complete connections on its listening sockets, so a
// client may connect and then get no answer.
void Slapd::Freeze() {
  if (pid_ <= 0) return;
  kill(pid_, SIGSTOP);
  // The signal is sent at once but takes hold when each thread next leaves the kernel: a request
  // sent meanwhile could still be answered. Wait until the process is stopped.
  std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFileText(stat);
    // The state letter follows the command name, as in "412 (slapd) T 1". The name may itself hold
    // spaces or brackets, so the search is for the last ")", with the letter two places on.
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("slapd did not stop on SIGSTOP");
}

void Slapd::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void Slapd::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Slapd::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows 250 × 20 ms, about 5 seconds, before Kill. A frozen slapd cannot act on SIGTERM, so
  // without Thaw it uses up that time and is then killed.
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
}

Slapd::~Slapd() {
  Stop();
}

}  // namespace qm::test
