// An LDAP v3 server of the tests' own for measuring at scale: it serves a directory of millions of
// entries that exists only as arithmetic (a suffix, `containers` units below it, and the leaves
// spread evenly over them), so a tree of ten million entries costs no storage and no start-up.
// Each entry is worked out from its position when it is sent. It answers base, one-level and
// subtree searches with the attributes asked for (none for "1.1"), the simple paged results
// control and the count attributes real servers offer (hasSubordinates, numSubordinates). Filters
// other than "(objectClass=*)" and "(objectClass=NAME)" are refused, never ignored. One background thread serves every connection.
// Real servers remain the truth for what a directory does; this one is for how fast a client
// reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace qm::test {

struct ScaleTreeShape {
  std::string suffix = "o=Scale";  // a single RDN
  int64_t entries = 1000;          // in all, the suffix and the containers included
  int64_t containers = 10;         // ou=cK directly below the suffix, K from 0

  // Entries directly below the container K (leaves cn=eJ, J from 0).
  int64_t LeavesIn(int64_t k) const;
  // Leaves of the class "device" in the container K (every fourth one, J % 4 == 3); the others are
  // inetOrgPerson.
  int64_t DevicesIn(int64_t k) const;
  // Whether the shape can be served: at least one container, and room for the suffix and them.
  bool Valid() const { return containers >= 1 && entries >= containers + 1; }
};

struct ScaleLdapOptions {
  ScaleTreeShape shape;
  // What a simple bind with a DN must give; empty: any. Anonymous binds are always accepted.
  std::string password{};
  int port = 0;  // 0: a free one
  std::chrono::seconds lifetime = std::chrono::hours(2);
};

class ScaleLdapServer {
 public:
  // Listens on 127.0.0.1 and serves until stopped, destroyed or `lifetime` is over. Throws
  // std::runtime_error when it cannot listen or the shape is not valid.
  explicit ScaleLdapServer(ScaleLdapOptions options);
  ~ScaleLdapServer();
  ScaleLdapServer(const ScaleLdapServer&) = delete;
  ScaleLdapServer& operator=(const ScaleLdapServer&) = delete;

  void Stop();
  int Port() const { return port_; }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  const ScaleTreeShape& Shape() const;
  // Searches answered to their end, and entries sent in all.
  int64_t SearchesDone() const;
  int64_t EntriesSent() const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qm::test
