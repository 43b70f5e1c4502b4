// The memory backend: a directory tree held in memory, loaded from LDIF with libldap's LDIF
// reader. Sized for containers of millions of entries: a node keeps its RDN, an interned class
// and its children; lookups by (parent, RDN) go through one hash index for the whole tree, where
// RDNs match as LDAP matches them, letter case and the order of a multi-valued RDN's parts aside.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ClientStatus.h"
#include "SubtreeTally.h"
#include "TreeBackend.h"

namespace qm {

class MemoryTree {
 public:
  struct Node {
    std::string rdn;
    Node* parent = nullptr;
    std::vector<Node*> children;  // in LDIF order
    uint32_t classId = 0;
    bool containerClass = false;
    bool defined = false;  // false for an ancestor that the LDIF names but never defines
    bool hasIdentity = false;  // the LDIF gave its entryUUID (or objectGUID, nsUniqueId)
    EntryIdentity identity;
  };

  MemoryTree();
  MemoryTree(const MemoryTree&) = delete;
  MemoryTree& operator=(const MemoryTree&) = delete;

  // Adds the records of one LDIF text. `file` names it in messages. On failure returns
  // kErrBadLdif with `error` = "file:line: what is wrong" (lines ending in LF or CR LF, counted
  // as an editor counts them); the tree then holds the records before. Refused besides malformed
  // records: a NUL byte in the text or in a value the loader reads (DN, classes, changetype),
  // values read from URLs and "include:" lines, an entry defined twice in any spelling.
  DirStatus LoadLdif(std::string text, const std::string& file, std::string& error);

  const Node* Root() const { return &root_; }
  const Node* Find(const RdnPath& path) const;
  const std::string& ClassName(const Node* node) const { return classes_[node->classId]; }
  bool IsContainer(const Node* node) const {
    return node->containerClass || !node->children.empty();
  }
  std::string FullName(const Node* node) const;
  // The URL of the reference (an entry of class referral, with its `ref`) that `node` is or lies
  // below; null when there is none. A file cannot follow it to a server.
  const std::string* ReferralOf(const Node* node) const;
  size_t EntryCount() const { return nodes_.size(); }
  // Whether one of the node's naming values (its RDN's, those of kFindAttributes) holds `folded`
  // (ASCII letter case folded already).
  bool Names(const Node* node, std::string_view folded) const;

 private:
  struct Key {
    const Node* parent;
    std::string_view rdn;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Key& k) const;
    size_t operator()(const Node* n) const { return (*this)(Key{n->parent, n->rdn}); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const Key& a, const Node* b) const;
    bool operator()(const Node* a, const Key& b) const { return (*this)(b, a); }
    bool operator()(const Node* a, const Node* b) const { return a == b; }
  };

  Node* Child(Node* parent, std::string_view rdn, bool create);
  uint32_t InternClass(const std::string& name);

  Node root_;
  std::deque<Node> nodes_;
  std::unordered_set<Node*, Hash, Eq> index_;
  std::vector<std::string> classes_;
  std::unordered_map<std::string, uint32_t> classIds_;  // an LDIF may hold many distinct classes
  std::unordered_map<const Node*, std::string> referrals_;  // references, and where they lead
  // The naming values of a node beyond the value its RDN spells plainly, each ended by a NUL:
  // only the nodes that have such values pay for them (most entries are named by their cn).
  std::unordered_map<const Node*, std::string> names_;
};

// A TreeBackend over a shared MemoryTree.
class MemoryBackend : public TreeBackend {
 public:
  MemoryBackend(std::shared_ptr<const MemoryTree> tree, std::string user,
                std::string defaultContext, const ClientHooks& hooks = NoHooks());

  DirStatus Connect(std::string&) override { return kOk; }
  DirStatus Exists(const RdnPath& path) override;
  DirStatus ReadInfo(const RdnPath& path, EntryRecord& entry) override;
  DirStatus OpenList(const RdnPath& path, bool containersOnly,
                     std::unique_ptr<ListCursor>& cursor) override;
  DirStatus WhoAmI(std::string& user) override;
  DirStatus DefaultNameContext(std::string& name) override;
  DirStatus Tally(const RdnPath& path, const TallyRequest& request, const TallyProgress& progress,
                  SubtreeTally& out) override;
  // The names are matched in memory, ignoring ASCII letter case: a file has no server.
  DirStatus Find(const RdnPath& path, std::string_view text, const FindLimits& limits,
                 const FoundSink& found, FindOutcome& outcome) override;
  std::string Detail(const RdnPath& path) override;

 private:
  // The entry at `path`, one that lies behind a reference failing with kErrReferral.
  DirStatus Reach(const RdnPath& path, const MemoryTree::Node*& node) const;

  std::shared_ptr<const MemoryTree> tree_;
  std::string user_;
  std::string defaultContext_;
};

}  // namespace qm
