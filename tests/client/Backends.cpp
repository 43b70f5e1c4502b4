// The backends the client contract runs over.
#include "ClientContract.h"
#include "Dirsrv.h"
#include "Slapd.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

class MemoryEnv : public BackendEnv {
 public:
  explicit MemoryEnv(const std::string& ldif) {
    dir_.Write("contract.ldif", ldif);
    std::string config =
        dir_.Write("client.ini",
                   ConfigText({{"CONTRACT", "contract.ldif", "", "cn=Contract Admin.o=Test", ""}},
                              {{"CONTRACT", true}}));
    client_ =
        std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, config});
    if (client_->ClientInit(nullptr, nullptr) != kOk) throw std::runtime_error("no client");
  }
  DirClient& Client() override { return *client_; }
  std::string User() const override { return "cn=Contract Admin.o=Test"; }

 private:
  TempDir dir_;
  std::unique_ptr<WorkstationClient> client_;
};

std::string SuffixOf(const std::string& ldif) {
  return ldif.substr(4, ldif.find('\n') - 4);
}

// The same tree on a private server (a slapd of its own, or a tree on the process's 389
// Directory Server), reached through the LDAP backend as the server's administrator.
template <class Server, class Options>
class ServerEnv : public BackendEnv {
 public:
  explicit ServerEnv(const std::string& ldif) : server_(Options{SuffixOf(ldif), ldif}) {
    std::string config = dir_.Write(
        "client.ini", "[tree CONTRACT]\nsource = " + server_.Url() + "\nbind_dn = " +
                          server_.AdminDn() + "\npassword_file = " + server_.PasswordFile() +
                          "\ntimeout = 10\n[connection]\ntree = CONTRACT\nprimary = yes\n");
    client_ =
        std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, config});
    if (client_->ClientInit(nullptr, nullptr) != kOk) throw std::runtime_error("no client");
  }
  DirClient& Client() override { return *client_; }
  std::string User() const override { return Dotted(server_.AdminDn()); }

 private:
  Server server_;
  TempDir dir_;
  std::unique_ptr<WorkstationClient> client_;
};

}  // namespace

std::vector<BackendFactory> ContractBackends() {
  return {{"memory", [](const std::string& ldif) { return std::make_unique<MemoryEnv>(ldif); }},
          {"ldap",
           [](const std::string& ldif) {
             return std::make_unique<ServerEnv<Slapd, SlapdOptions>>(ldif);
           }},
          {"dirsrv", [](const std::string& ldif) {
             return std::make_unique<ServerEnv<Dirsrv, DirsrvOptions>>(ldif);
           }}};
}

}  // namespace qm::test
