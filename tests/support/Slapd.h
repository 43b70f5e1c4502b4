// A private slapd for the LDAP tests and benchmarks: its own configuration and mdb database in a
// temporary folder, loaded with slapadd, listening only on a free loopback port and an ldapi
// socket; stopped (or killed) by the test.
#pragma once

#include <sys/types.h>

#include <string>

#include "TestSupport.h"

namespace qm::test {

struct SlapdOptions {
  std::string suffix;   // e.g. "o=Test"
  std::string ldif;     // loaded before the start
  int sizeLimit = 0;    // 0: slapd's default
  bool tls = false;     // make a CA and a server certificate, offer StartTLS
  bool reader = false;  // add cn=reader (password kPassword), a login without root's rights
  bool tlsForLogins = false;   // refuse simple binds without TLS
  bool certForOtherHost = false;  // the server's certificate names another host
  // A second naming context inside the first, in a database of its own (as Active Directory's
  // partitions lie inside the domain): its suffix and entries.
  std::string innerSuffix{};
  std::string innerLdif{};
  // Content synchronisation on the main database (the syncprov overlay), with a session log of
  // this many operations (0: none, so a refresh from a cookie is a present phase).
  bool syncprov = false;
  int sessionLog = 0;
  bool ppolicy = false;  // the password policy overlay on the main database (pwdAccountLockedTime)
};

class Slapd {
 public:
  static constexpr const char* kPassword = "Qm-test-Pw-7731";

  explicit Slapd(SlapdOptions options);  // throws std::runtime_error when it cannot start
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  // With tls: the same server over LDAPS.
  std::string SecureUrl() const { return "ldaps://127.0.0.1:" + std::to_string(securePort_); }
  std::string LdapiUrl() const;
  int Port() const { return port_; }
  const std::string& Suffix() const { return options_.suffix; }
  std::string AdminDn() const { return "cn=admin," + options_.suffix; }
  std::string ReaderDn() const { return "cn=reader," + options_.suffix; }
  // A password file (mode 0600) holding kPassword, beside the server's files.
  std::string PasswordFile() const { return dir_.Path() + "/password"; }
  std::string CaFile() const { return dir_.Path() + "/ca.pem"; }
  std::string OtherCaFile() const { return dir_.Path() + "/other-ca.pem"; }
  const TempDir& Dir() const { return dir_; }
  // Applies LDIF change records as the administrator (records without a changetype are added).
  // Throws std::runtime_error when the server refuses one.
  void Modify(const std::string& ldif) const;

  void Kill();  // SIGKILL, as a crash would
  // SIGSTOP: connections are still accepted by the kernel, nothing is answered. Thaw before
  // the server is stopped.
  void Freeze();
  void Thaw();
  void Stop();

 private:
  void Start();

  SlapdOptions options_;
  TempDir dir_;
  int port_ = 0;
  int securePort_ = 0;
  pid_t pid_ = -1;
};

// A loopback port nothing listens on (free a moment ago).
int FreeLoopbackPort();
// Whether something accepts connections on the loopback port.
bool LoopbackAccepts(int port);
// Runs an OpenLDAP tool (ldapmodify, ldapdelete, ldapsearch …) with `arguments` against `url`,
// bound as `bindDn` with the password in `passwordFile`, reading `input` unless it is empty.
// Returns what the tool wrote; throws std::runtime_error holding that, and `what`, when it fails.
std::string RunLdapTool(const std::string& tool, const std::string& url, const std::string& bindDn,
                        const std::string& passwordFile, const std::string& arguments,
                        const std::string& input, const std::string& what);

}  // namespace qm::test
