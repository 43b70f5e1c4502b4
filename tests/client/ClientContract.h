// The contract every directory backend keeps, run over each backend: the test files instantiate
// ClientContract with a factory per backend.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DirClient.h"
#include "TestSupport.h"

namespace qm::test {

// A started client with one tree, "CONTRACT", loaded from a given LDIF.
class BackendEnv {
 public:
  virtual ~BackendEnv() = default;
  virtual DirClient& Client() = 0;
  // Who the client reports as logged in, dotted.
  virtual std::string User() const = 0;
};

// Where a backend's server holds the test trees when it cannot hold them as their LDIF says.
// Active Directory keeps no entry at the top of the tree, allows `person` nowhere below an
// organization, and takes no name value over 64 characters.
struct TreePlacement {
  std::string suffix;  // the LDAP DN the trees' top entries are placed below; "": at the top
  std::map<std::string, std::string> classes;  // an LDIF's class, and the server's in its place
  size_t maxValue = 0;  // the longest RDN value taken; 0: no limit of its own

  // An LDIF's dotted name (relative to the root, with or without the leading ".") on the server.
  std::string Name(const std::string& dotted) const;
  // The class an entry made with the LDIF's `ldifClass` has on the server.
  std::string Class(const std::string& ldifClass) const;
  // `ldif` as the server holds it: every DN below the suffix, every class the server's.
  std::string Place(const std::string& ldif) const;
};

struct BackendFactory {
  std::string name;
  TreePlacement placement;
  // Starts a client on a tree loaded from an LDIF (the backend places it).
  std::function<std::unique_ptr<BackendEnv>(const std::string& ldif)> make;
};

// Names the backend in a failing test's message.
inline void PrintTo(const BackendFactory& backend, std::ostream* out) {
  *out << backend.name;
}

// Every backend the contract runs over.
std::vector<BackendFactory> ContractBackends();

// The contract tree: base o=Test. Its entry of the longest name (see LongEntry) is made for
// `placement`.
std::string ContractLdif(const TreePlacement& placement);
// Entries whose batch accounting makes exactly this many fill one result buffer.
inline constexpr int kExactBatchEntries = 73;

// The contract tree's entry whose full name is exactly 255 characters once placed: the RDN
// "cn=xx…x" and its parent's dotted name, "ou=Long.o=Test", or OUs below ou=Long when the server
// takes no RDN value that long.
struct LongName {
  std::string rdn;
  std::string parent;
};
LongName LongEntry(const TreePlacement& placement);

// The generated trees the reference check compares listings and counts with; each has a base of
// its own, so that one server can hold them all.
struct ReferenceTree {
  const char* name;
  TreeShape shape;
  int size;
  const char* base;
};
inline constexpr ReferenceTree kReferenceTrees[] = {
    {"wide", TreeShape::kWide, 3000, "o=GenWide"},
    {"deep", TreeShape::kDeep, 40, "o=GenDeep"},
    {"balanced", TreeShape::kBalanced, 2000, "o=GenBalanced"}};
GeneratedTree Generate(const ReferenceTree& tree);

}  // namespace qm::test
