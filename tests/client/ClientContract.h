// The contract every directory backend keeps, run over each backend: the test files instantiate
// ClientContract with a factory per backend.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DirClient.h"

namespace qm::test {

// A started client with one tree, "CONTRACT", loaded from a given LDIF.
class BackendEnv {
 public:
  virtual ~BackendEnv() = default;
  virtual DirClient& Client() = 0;
  // Who the client reports as logged in, dotted.
  virtual std::string User() const = 0;
};

struct BackendFactory {
  std::string name;
  std::function<std::unique_ptr<BackendEnv>(const std::string& ldif)> make;
};

// Names the backend in a failing test's message.
inline void PrintTo(const BackendFactory& backend, std::ostream* out) {
  *out << backend.name;
}

// Every backend the contract runs over.
std::vector<BackendFactory> ContractBackends();

// The contract tree: base o=Test.
std::string ContractLdif();
// Entries whose batch accounting makes exactly this many fill one result buffer.
inline constexpr int kExactBatchEntries = 73;

}  // namespace qm::test
