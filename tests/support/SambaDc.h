// A private Samba Active Directory domain controller for the LDAP tests: one per test process,
// copied from a provisioned database kept under the build folder (provisioning and loading take
// minutes, copying seconds), started on a loopback address of its own with LDAP and the KDC as its
// only services, and stopped and removed at the process's end. Samba ends by itself when the test
// process dies (its standard input closes) and after half an hour in any case.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace qm::test {

class SambaDc {
 public:
  static constexpr const char* kDomainDn = "DC=quillmere,DC=test";
  static constexpr const char* kRealm = "quillmere.test";
  static constexpr const char* kDownLevelDomain = "QUILLMERE";
  static constexpr const char* kAdminDn = "CN=Administrator,CN=Users,DC=quillmere,DC=test";

  // The domain's data besides what provisioning makes (the password of both logins is
  // Slapd::kPassword):
  //   CN=Quill Reader,CN=Users   a user who may log in: qreader, qreader@quillmere.test
  //   OU=People                  kPeople users, CN=Person 0000 …
  //   OU=Sales                   OU=North (3 users), OU=South (a user, a contact)
  //   OU=Five                    5 entries below: 2 contacts and OU=Inner with 2 contacts
  //   OU=Empty
  //   OU=Workstations            computers: WS01 holds a BitLocker recovery entry, WS02 a service
  //                              connection point, WS03 nothing
  // Provisioning adds, among others, the domain controller's computer CN=DC1 with its RID Set,
  // group policy containers with CN=Machine and CN=User below them, the DNS zones in
  // DC=DomainDnsZones and DC=ForestDnsZones, and the configuration and schema partitions.
  static constexpr int kPeople = 3000;
  static constexpr const char* kReaderDn = "CN=Quill Reader,CN=Users,DC=quillmere,DC=test";
  static constexpr const char* kReaderUpn = "qreader@quillmere.test";
  static constexpr const char* kReaderDownLevel = "QUILLMERE\\qreader";

  // This process's DC, started at the first call; it holds the entries of `ldifs` (below the
  // domain) from the start, and the next test run finds them in the build folder's cache. A later
  // call adds the LDIFs it does not hold yet over LDAP, which is slow (Samba takes about 15 ms an
  // entry). Throws std::runtime_error saying why the DC cannot run.
  static SambaDc& Shared(const std::vector<std::string>& ldifs = {});

  ~SambaDc();
  SambaDc(const SambaDc&) = delete;
  SambaDc& operator=(const SambaDc&) = delete;

  // Adds the entries of `ldif` unless the DC holds them already.
  void Ensure(const std::string& ldif);
  // Applies LDIF change records as the Administrator (records without a changetype are added),
  // every time. Throws std::runtime_error when the DC refuses one.
  void Modify(const std::string& ldif) const;

  // A loopback address of this DC's own (127.x.y.z): Samba's LDAP ports are fixed (389, 636, and
  // the global catalogue's 3268 and 3269), so each DC takes an address where none of them is taken.
  const std::string& Address() const { return address_; }
  std::string Url() const { return "ldap://" + address_; }  // refuses simple binds
  std::string SecureUrl() const { return "ldaps://" + address_; }
  // The CA that signed the DC's certificate (issued to its address), and one that signed nothing.
  std::string CaFile() const { return dir_.Path() + "/tls/ca.pem"; }
  std::string OtherCaFile() const { return dir_.Path() + "/tls/other-ca.pem"; }
  // A password file (mode 0600) holding the password of the Administrator and the reader.
  std::string PasswordFile() const { return dir_.Path() + "/password"; }

  // Kerberos: the DC's KDC serves the realm QUILLMERE.TEST on the DC's address. The DC's LDAP
  // service is given a principal named after that address (ldap/127.x.y.z), as there is no DNS
  // name for it here. Returns the text of a krb5.conf that reaches the KDC and maps the address to
  // the realm.
  std::string KerberosConfig();
  static constexpr const char* kReaderPrincipal = "qreader@QUILLMERE.TEST";
  // The reader's ticket from the KDC, with the krb5.conf file `krb5Config`, in the credentials
  // cache `cache` ("FILE:path"); `lifetime` as kinit -l takes it, or empty for the KDC's default.
  void Kinit(const std::string& krb5Config, const std::string& cache,
             const std::string& lifetime = "") const;

  // The DNs in the scope ("base", "one" or "sub") of `base`, in the order the DC sends them, as
  // ldapsearch gets them with a paged search as the Administrator over LDAPS.
  std::vector<std::string> SearchDns(const std::string& base, const std::string& scope,
                                     const std::string& filter = "(objectClass=*)") const;

 private:
  explicit SambaDc(const std::vector<std::string>& ldifs);
  void Start();
  void Stop();
  // An LDAP tool's command line with this DC's address, CA and the Administrator's login.
  std::string Tool(const std::string& tool) const;

  TempDir dir_;
  std::string address_;
  std::set<std::string> loaded_;  // hashes of the LDIFs the DC holds
  bool namedByAddress_ = false;   // the LDAP service has its principal ldap/<address>
  pid_t pid_ = -1;
  int stdin_ = -1;  // the write end of Samba's standard input: closing it ends Samba
};

}  // namespace qm::test
