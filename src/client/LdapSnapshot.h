// The subtree snapshot: every container of one subtree and the number of entries directly below
// each, from one paged subtree search that asks only for the classes. A subtree count lists every
// container of a subtree and counts each; one search answers all of it.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ClientStatus.h"
#include "TreeBackend.h"

namespace qm {

// A DN in one spelling whatever way the server or the user wrote it, for matching.
std::string NormalDn(const std::string& dn);

struct Snapshot {
  std::string top;  // normal DN of the subtree's top
  std::chrono::steady_clock::time_point taken;
  struct Node {
    uint32_t count = 0;
    std::vector<EntryRecord> containers;
  };
  std::unordered_map<std::string, Node> nodes;           // by normal DN of the parent
  std::unordered_map<std::string, EntryRecord> records;  // containers, by normal DN
  // Whether a normal DN lies in the subtree.
  bool Covers(const std::string& dn) const;
};

// Searches the subtree under `dn` on `ld` into `out`. Returns an LDAP result code, and
// LDAP_NO_SUCH_OBJECT when the search found nothing.
int TakeSnapshot(LDAP* ld, const std::string& dn, struct timeval timeout, Snapshot& out);

}  // namespace qm
