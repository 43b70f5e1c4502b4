// The backends the client contract runs over.
#include "ClientContract.h"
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

// The same tree in a private slapd, reached through the LDAP backend.
class LdapEnv : public BackendEnv {
 public:
  explicit LdapEnv(const std::string& ldif) : slapd_({ldif.substr(4, ldif.find('\n') - 4), ldif}) {
    std::string config =
        dir_.Write("client.ini",
                   "[tree CONTRACT]\nsource = " + slapd_.Url() + "\nbind_dn = " + slapd_.AdminDn() +
                       "\npassword_file = " + slapd_.PasswordFile() +
                       "\ntimeout = 10\n[connection]\ntree = CONTRACT\nprimary = yes\n");
    client_ =
        std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, config});
    if (client_->ClientInit(nullptr, nullptr) != kOk) throw std::runtime_error("no client");
  }
  DirClient& Client() override { return *client_; }
  std::string User() const override { return Dotted(slapd_.AdminDn()); }

 private:
  Slapd slapd_;
  TempDir dir_;
  std::unique_ptr<WorkstationClient> client_;
};

}  // namespace

std::vector<BackendFactory> ContractBackends() {
  return {{"memory", [](const std::string& ldif) { return std::make_unique<MemoryEnv>(ldif); }},
          {"ldap", [](const std::string& ldif) { return std::make_unique<LdapEnv>(ldif); }}};
}

}  // namespace qm::test
