// The backends the client contract runs over.
#include "ClientContract.h"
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

}  // namespace

std::vector<BackendFactory> ContractBackends() {
  return {{"memory", [](const std::string& ldif) { return std::make_unique<MemoryEnv>(ldif); }}};
}

}  // namespace qm::test
