// 389 Directory Server for the LDAP tests. One private instance per test process: created with
// dscreate into a temporary prefix of its own at the first use, run as the dirsrv user on a free
// loopback port, and stopped (its prefix removed) when the process exits. Each test loads a tree
// of its own onto it: a backend created for the tree's suffix and removed with the tree.
#pragma once

#include <string>

#include "Slapd.h"

namespace qm::test {

struct DirsrvOptions {
  std::string suffix;        // e.g. "o=Test"; at most one live tree per suffix
  std::string ldif;          // the tree, its suffix entry first; added entry by entry
  int sizeLimit = 0;         // nsslapd-sizelimit while the tree lives; 0: the default, -1: none
  int lookthroughLimit = 0;  // nsslapd-lookthroughlimit likewise
  bool reader = false;       // add cn=reader (password kPassword), a login without root's rights
  // Turn on the Content Synchronization plugin and the retro changelog it reads (for the whole
  // instance, which then keeps them on: plugins are switched on without a restart).
  bool contentSync = false;
};

// A tree on the process's 389-DS instance, readable by every login (an ACI on the suffix entry)
// and writable by the administrator, cn=Directory Manager, to whom no limit applies.
class Dirsrv {
 public:
  static constexpr const char* kPassword = Slapd::kPassword;

  // Starts the process's instance if it is not running yet (the calling thread must outlive it:
  // the server is told to stop when that thread ends), then creates the backend and loads the
  // tree. Throws std::runtime_error with the reason when 389-DS cannot be created or started
  // (every later tree then throws the same at once) or the tree cannot be loaded.
  explicit Dirsrv(DirsrvOptions options);
  // Removes the backend and its entries, and restores the limits this tree changed.
  ~Dirsrv();
  Dirsrv(const Dirsrv&) = delete;
  Dirsrv& operator=(const Dirsrv&) = delete;

  std::string Url() const;
  const std::string& Suffix() const { return options_.suffix; }
  std::string AdminDn() const { return "cn=Directory Manager"; }
  std::string ReaderDn() const { return "cn=reader," + options_.suffix; }
  // A password file (mode 0600) holding kPassword, the administrator's and the reader's.
  std::string PasswordFile() const;

  // The server-wide limits for every login but the administrator: 0 the default, -1 none; back to
  // the defaults when this tree goes. Throws when the server refuses.
  void SetLimits(int sizeLimit, int lookthroughLimit);
  // Applies LDIF change records as the administrator (records without a changetype are added).
  // Throws when the server refuses one.
  void Modify(const std::string& ldif) const;

  // Seconds the process's instance took to be created and to start; 0 until it has.
  static double StartSeconds();

 private:
  void Remove() noexcept;

  DirsrvOptions options_;
  std::string backend_;
  bool limitsChanged_ = false;
};

}  // namespace qm::test
