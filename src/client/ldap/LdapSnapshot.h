// The subtree snapshot: every container of one subtree and the number of entries directly below
// each, from one subtree search that asks only for the classes. A subtree count lists every
// container of a subtree and counts each; one search answers all of it. Nothing depends on the
// order in which the server returns the entries or on how it spells their DNs.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "LdapDn.h"
#include "LdapSearch.h"
#include "TreeBackend.h"

namespace qm {

struct Snapshot {
  std::string top;  // normal DN of the subtree's top
  struct Node {
    uint32_t count = 0;                   // entries directly below
    std::vector<EntryRecord> containers;  // the containers among them, named by their RDN
  };
  std::unordered_map<std::string, Node> nodes;           // by normal DN of the parent
  std::unordered_map<std::string, EntryRecord> records;  // containers and the top, by normal DN
  // Whether a normal DN lies in the subtree.
  bool Covers(const std::string& dn) const;
};

// Gathers the entries of subtree searches into a snapshot. Entries may come in any order and
// from more than one search (a naming context inside the subtree is searched on its own).
class SnapshotBuilder {
 public:
  explicit SnapshotBuilder(const std::string& topDn);
  // One entry of a search result.
  void Add(const RawEntry& entry);
  // Whether the top entry itself was seen.
  bool SawTop() const { return sawTop_; }
  // Whether an entry of this DN came in (for the tops of naming contexts inside the subtree,
  // which a server may answer with a reference instead). Only DNs watched before are known.
  void Watch(const std::string& dn) { watched_.emplace(NormalDn(dn), false); }
  bool Saw(const std::string& dn) const;
  Snapshot Finish();

 private:
  struct Leaf {
    uint64_t hash;  // of the normal DN
    uint32_t offset;
    uint32_t length;  // the raw DN in rawDns_
    uint32_t objectClass;
  };
  void AddRecord(const std::string& normal, std::string_view rawDn, const std::string& objectClass);
  uint32_t Intern(const std::string& objectClass);

  Snapshot snap_;
  bool sawTop_ = false;
  // Entries whose class is no container class: kept small, since they are most of a tree, until
  // the end tells which of them hold entries after all.
  std::vector<Leaf> leaves_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, bool>
      watched_;  // records in the order they came, for a stable listing
  std::string rawDns_;
  std::vector<std::string> classes_;
  std::unordered_map<std::string, uint32_t> classIndex_;
  std::unordered_map<std::string, std::string> parentCache_;  // raw parent DN -> normal DN
};

// Searches the subtree under `dn` on `ld` into `builder`, in pages or in one search that the
// server sends at once (one round trip instead of one a page, which a distant server makes count).
// Returns an LDAP result code.
int SearchSubtree(LDAP* ld, const std::string& dn, struct timeval timeout, SnapshotBuilder& builder,
                  bool paged);
// Whether a server refused to send a search at once, where pages may still do.
bool RefusedWhole(int rc);

}  // namespace qm
