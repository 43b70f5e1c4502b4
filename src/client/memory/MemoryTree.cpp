#include "MemoryTree.h"

#include "DirClient.h"
#include "EntryClasses.h"
#include "WaitHook.h"

#include <lber.h>
#include <ldap.h>
#include <ldif.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qm {

namespace {

char Fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

struct LdifFile {
  LDIFFP* fp = nullptr;
  ~LdifFile() {
    if (fp != nullptr) ldif_close(fp);
  }
};

struct RecordBuffer {
  char* buf = nullptr;
  int size = 0;
  ~RecordBuffer() { ber_memfree(buf); }
};

// The line (0-based, counted from `record`, the source text where the record starts) of the
// record's `logical`-th logical line, as ldif_getline counts them: comment, continuation and blank
// lines are not logical lines of their own.
int PhysicalLine(std::string_view record, int logical) {
  int physical = 0;
  int seen = -1;
  size_t pos = 0;
  while (pos < record.size()) {
    char first = record[pos];
    bool blank = first == '\n' || first == '\r';
    if (!blank && first != ' ' && first != '#' && ++seen == logical) return physical;
    size_t nl = record.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++physical;
  }
  return physical;
}

// The attributes whose values the loader uses; other values may be binary.
bool IsReadAttribute(std::string_view type, bool firstLine) {
  return firstLine || EqualsNoCase(type, "changetype") || EqualsNoCase(type, "objectClass") ||
         EqualsNoCase(type, "structuralObjectClass");
}

bool IsFindAttribute(std::string_view type) {
  for (const char* attr : kFindAttributes) {
    if (EqualsNoCase(type, attr)) return true;
  }
  return false;
}

// The value of an RDN that holds one value and no escape, as it stands; empty for any other.
std::string_view PlainRdnValue(std::string_view rdn) {
  if (rdn.find_first_of("+\\") != std::string_view::npos) return {};
  size_t eq = rdn.find('=');
  return eq == std::string_view::npos ? std::string_view() : rdn.substr(eq + 1);
}

// Adds a value to a node's naming values, once, and not the value its RDN spells plainly (that
// is read from the RDN itself).
void AddName(std::string& names, std::string_view value, std::string_view plain) {
  if (!plain.empty() && value == plain) return;
  std::string_view all = names;
  while (!all.empty()) {
    size_t end = all.find('\0');
    if (all.substr(0, end) == value) return;
    all.remove_prefix(end + 1);
  }
  names.append(value);
  names.push_back('\0');
}

// The values of a DN's first RDN, as they are (escapes undone).
void AppendRdnValues(const std::string& dn, std::string& names, std::string_view plain) {
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return;
  if (parsed != nullptr && parsed[0] != nullptr) {
    for (LDAPAVA** ava = parsed[0]; *ava != nullptr; ++ava) {
      AddName(names, std::string_view((*ava)->la_value.bv_val, (*ava)->la_value.bv_len), plain);
    }
  }
  ldap_dnfree(parsed);
}

bool IsMultiValued(std::string_view rdn) {
  return rdn.find('+') != std::string_view::npos;
}

}  // namespace

// Single-valued RDNs (nearly all) hash and compare their folded text in place; a multi-valued one
// goes through RdnKey, whose folded text is the same for a single-valued RDN.
size_t MemoryTree::Hash::operator()(const Key& k) const {
  uint64_t h = 1469598103934665603ull ^ reinterpret_cast<uintptr_t>(k.parent);
  std::string key;
  std::string_view text = k.rdn;
  if (IsMultiValued(text)) text = key = RdnKey(text);
  for (char c : text) {
    h ^= static_cast<unsigned char>(Fold(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h ^ (h >> 29));
}

bool MemoryTree::Eq::operator()(const Key& a, const Node* b) const {
  if (a.parent != b->parent) return false;
  if (!IsMultiValued(a.rdn) && !IsMultiValued(b->rdn)) return EqualsNoCase(a.rdn, b->rdn);
  return RdnKey(a.rdn) == RdnKey(b->rdn);
}

MemoryTree::MemoryTree() {
  root_.defined = true;
  root_.containerClass = true;
  InternClass("[Root]");
}

uint32_t MemoryTree::InternClass(const std::string& name) {
  auto [it, added] = classIds_.try_emplace(name, static_cast<uint32_t>(classes_.size()));
  if (added) classes_.push_back(name);
  return it->second;
}

MemoryTree::Node* MemoryTree::Child(Node* parent, std::string_view rdn, bool create) {
  auto it = index_.find(Key{parent, rdn});
  if (it != index_.end()) return *it;
  if (!create) return nullptr;
  Node& node = nodes_.emplace_back();
  node.rdn = std::string(rdn);
  node.parent = parent;
  node.classId = InternClass(ClassForRdn(rdn));
  node.containerClass = true;
  parent->children.push_back(&node);
  index_.insert(&node);
  return &node;
}

const MemoryTree::Node* MemoryTree::Find(const RdnPath& path) const {
  const Node* node = &root_;
  for (auto it = path.rbegin(); it != path.rend() && node != nullptr; ++it) {
    auto found = index_.find(Key{node, *it});
    node = found == index_.end() ? nullptr : *found;
  }
  return node;
}

std::string MemoryTree::FullName(const Node* node) const {
  RdnPath path;
  for (; node != nullptr && node != &root_; node = node->parent) path.push_back(node->rdn);
  return JoinDotted(path);
}

DirStatus MemoryTree::LoadLdif(std::string data, const std::string& file, std::string& error) {
  LdifFile in;
  in.fp = ldif_open_mem(data.data(), data.size(), "r");
  if (in.fp == nullptr) {
    error = file + ":1: cannot be opened";
    return kErrBadLdif;
  }
  auto fail = [&](unsigned long line, const std::string& what) {
    error = file + ":" + std::to_string(line) + ": " + what;
    return kErrBadLdif;
  };
  // libldap reads lines as C strings: a raw NUL would cut a line and join what follows to the next.
  if (size_t nul = data.find('\0'); nul != std::string::npos) {
    return fail(1 + std::count(data.begin(), data.begin() + nul, '\n'),
                "a NUL byte (binary values must be base64-encoded with \"::\")");
  }
  // libldap's reader would open the file an "include:" line names (a FIFO or /dev/zero hangs it),
  // as it would read a value from a URL.
  unsigned long lineNumber = 1;
  for (size_t pos = 0; pos < data.size(); ++lineNumber) {
    if (EqualsNoCase(std::string_view(data).substr(pos, 8), "include:")) {
      return fail(lineNumber, "\"include:\" lines are not accepted");
    }
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }

  // ldif_read_record reports the lines consumed so far; the record starts at the first non-blank
  // line after the previous record.
  size_t scanPos = 0;
  unsigned long scanLine = 1;
  unsigned long consumed = 0;
  RecordBuffer rec;
  std::vector<std::string> objectClasses;
  std::string structural;
  std::string ref;
  std::string names;
  bool first = true;
  while (true) {
    unsigned long before = consumed;
    int rc = ldif_read_record(in.fp, &consumed, &rec.buf, &rec.size);
    while (scanLine <= before && scanPos < data.size()) {
      size_t nl = data.find('\n', scanPos);
      scanPos = nl == std::string::npos ? data.size() : nl + 1;
      ++scanLine;
    }
    // Blank lines before the record, "\r\n" counting as one line break as in any editor.
    while (scanPos < data.size()) {
      size_t nl = data.find('\n', scanPos);
      if (nl == std::string::npos) break;
      std::string_view blank(data.data() + scanPos, nl - scanPos);
      if (!blank.empty() && blank != "\r") break;
      scanPos = nl + 1;
      ++scanLine;
    }
    unsigned long start = scanLine;
    if (rc == 0) break;
    if (rc < 0) return fail(start, "the record cannot be read");

    std::string_view source = std::string_view(data).substr(scanPos);
    char* next = rec.buf;
    char* line = nullptr;
    int logical = -1;
    Node* node = nullptr;
    std::string dn;
    std::string identity;
    objectClasses.clear();
    structural.clear();
    ref.clear();
    names.clear();
    bool versionOnly = false;
    while ((line = ldif_getline(&next)) != nullptr) {
      ++logical;
      unsigned long here = start + PhysicalLine(source, logical);
      const char* colon = std::strchr(line, ':');
      if (colon != nullptr && colon[1] == '<') {
        return fail(here, "values read from URLs are not accepted");
      }
      struct berval type {
      }, value{};
      int freeval = 0;
      if (ldif_parse_line2(line, &type, &value, &freeval) != 0) {
        return fail(here, "malformed line (expected \"attribute: value\")");
      }
      std::string t(type.bv_val, type.bv_len);
      std::string v(value.bv_val != nullptr ? value.bv_val : "", value.bv_len);
      if (freeval) ber_memfree(value.bv_val);
      if (v.find('\0') != std::string::npos && IsReadAttribute(t, logical == 0)) {
        return fail(here, "the value of \"" + t + "\" holds a NUL byte");
      }
      if (logical == 0) {
        if (first && EqualsNoCase(t, "version")) {
          if (v != "1") return fail(here, "only LDIF version 1 is supported");
          versionOnly = true;
          continue;
        }
        if (!EqualsNoCase(t, "dn")) return fail(here, "a record must begin with \"dn:\"");
        if (v.empty()) return fail(here, "an entry with an empty DN cannot be loaded");
        RdnPath path;
        if (LdapDnToPath(v, path) != kOk || path.empty()) {
          return fail(here, "\"" + v + "\" is not a valid distinguished name");
        }
        dn = v;
        node = &root_;
        for (auto it = path.rbegin(); it != path.rend(); ++it) node = Child(node, *it, true);
        if (node->defined) return fail(here, "the entry \"" + v + "\" is defined twice");
        AppendRdnValues(v, names, PlainRdnValue(node->rdn));
        continue;
      }
      if (versionOnly) return fail(here, "the version line must stand alone before the entries");
      if (EqualsNoCase(t, "changetype")) {
        if (!EqualsNoCase(v, "add")) return fail(here, "changetype \"" + v + "\" is not supported");
      } else if (EqualsNoCase(t, "objectClass")) {
        objectClasses.push_back(v);
      } else if (EqualsNoCase(t, "structuralObjectClass")) {
        structural = v;
      } else if (EqualsNoCase(t, "ref") && ref.empty()) {
        ref = v;
      } else if (EqualsNoCase(t, "entryUUID") || EqualsNoCase(t, "objectGUID") ||
                 EqualsNoCase(t, "nsUniqueId")) {
        identity = v;
      } else if (IsFindAttribute(t)) {
        AddName(names, v, PlainRdnValue(node->rdn));
      }
    }
    first = false;
    if (versionOnly || node == nullptr) continue;
    if (objectClasses.empty()) return fail(start, "the entry \"" + dn + "\" has no objectClass");
    std::string cls = StructuralClass(structural, objectClasses);
    bool container = AnyContainerClass(objectClasses);
    // A part of the directory an export left on another server: a container it cannot go into.
    if (std::any_of(objectClasses.begin(), objectClasses.end(),
                    [](const std::string& c) { return EqualsNoCase(c, "referral"); })) {
      cls = "referral";
      container = true;
      referrals_[node] = ref.empty() ? std::string("a reference without a URL") : ref;
    }
    node->classId = InternClass(cls);
    node->containerClass = container;
    node->defined = true;
    if (!identity.empty()) {
      node->hasIdentity = true;
      node->identity = IdentityFrom(identity);
    }
    if (!names.empty()) names_.emplace(node, names);
  }
  return kOk;
}

namespace {

class MemoryCursor : public ListCursor {
 public:
  MemoryCursor(std::shared_ptr<const MemoryTree> tree, const MemoryTree::Node* node,
               bool containersOnly)
      : tree_(std::move(tree)), node_(node), containersOnly_(containersOnly) {}

  DirStatus Next(EntryRecord& entry, bool& end) override {
    while (index_ < node_->children.size()) {
      const MemoryTree::Node* child = node_->children[index_++];
      bool container = tree_->IsContainer(child);
      if (containersOnly_ && !container) continue;
      entry.name = child->rdn;
      entry.objectClass = tree_->ClassName(child);
      entry.flags = container ? kEntryFlagContainer : 0;
      entry.childCount = static_cast<uint32_t>(child->children.size());
      entry.identity.clear();
      if (child->hasIdentity) {
        entry.identity.assign(reinterpret_cast<const char*>(child->identity.bytes.data()),
                              child->identity.bytes.size());
      }
      end = false;
      return kOk;
    }
    end = true;
    return kOk;
  }

 private:
  std::shared_ptr<const MemoryTree> tree_;  // keeps the nodes alive
  const MemoryTree::Node* node_;
  bool containersOnly_;
  size_t index_ = 0;
};

}  // namespace

const std::string* MemoryTree::ReferralOf(const Node* node) const {
  if (referrals_.empty()) return nullptr;
  for (; node != nullptr; node = node->parent) {
    auto it = referrals_.find(node);
    if (it != referrals_.end()) return &it->second;
  }
  return nullptr;
}

MemoryBackend::MemoryBackend(std::shared_ptr<const MemoryTree> tree, std::string user,
                             std::string defaultContext, const ClientHooks& hooks)
    : TreeBackend(hooks),
      tree_(std::move(tree)), user_(std::move(user)), defaultContext_(std::move(defaultContext)) {}

DirStatus MemoryBackend::Reach(const RdnPath& path, const MemoryTree::Node*& node) const {
  node = tree_->Find(path);
  if (node == nullptr) return kErrNoSuchEntry;
  return tree_->ReferralOf(node) != nullptr ? kErrReferral : kOk;
}

DirStatus MemoryBackend::Exists(const RdnPath& path) {
  const MemoryTree::Node* node = nullptr;
  return Reach(path, node);
}

std::string MemoryBackend::Detail(const RdnPath& path) {
  const MemoryTree::Node* node = tree_->Find(path);
  const std::string* url = node != nullptr ? tree_->ReferralOf(node) : nullptr;
  if (url == nullptr) return {};
  return *url + " was not followed: this tree is a file, which cannot reach the server that "
                "holds that part";
}

DirStatus MemoryBackend::ReadInfo(const RdnPath& path, EntryRecord& entry) {
  const MemoryTree::Node* node = nullptr;
  if (DirStatus s = Reach(path, node); s != kOk) return s;
  entry.name = tree_->FullName(node);
  entry.objectClass = tree_->ClassName(node);
  entry.flags = tree_->IsContainer(node) ? kEntryFlagContainer : 0;
  entry.childCount = static_cast<uint32_t>(node->children.size());
  return kOk;
}

DirStatus MemoryBackend::OpenList(const RdnPath& path, bool containersOnly,
                                  std::unique_ptr<ListCursor>& cursor) {
  const MemoryTree::Node* node = nullptr;
  if (DirStatus s = Reach(path, node); s != kOk) return s;
  cursor = std::make_unique<MemoryCursor>(tree_, node, containersOnly);
  return kOk;
}

DirStatus MemoryBackend::WhoAmI(std::string& user) {
  if (user_.empty()) return kErrNotAuthenticated;
  user = user_;
  return kOk;
}

DirStatus MemoryBackend::DefaultNameContext(std::string& name) {
  if (!defaultContext_.empty()) {
    name = defaultContext_;
    return kOk;
  }
  const MemoryTree::Node* root = tree_->Root();
  name = root->children.empty() ? std::string(kRootName) : root->children.front()->rdn;
  return kOk;
}

// The tree is at hand: its nodes are tallied directly, a container at a time, as a walk of its
// listings would find them.
DirStatus MemoryBackend::Tally(const RdnPath& path, const TallyRequest& request,
                               const TallyProgress& progress, SubtreeTally& out) {
  uint32_t maxNodes = out.maxNodes;
  out = SubtreeTally();
  out.maxNodes = maxNodes;
  out.hasEntries = request.entries;
  // The tree keeps each entry's name and class, not its attributes: a filter has nothing to be
  // matched against here, and a guess would be shown as a count.
  out.AskCounts(request.counts);
  for (uint32_t c = 0; c < out.counts.size(); ++c) {
    out.CountIncomplete(c, kErrNotSupported,
                        "an LDIF tree keeps no attributes to match a filter against; named "
                        "counts are counted by a server");
  }
  const MemoryTree::Node* top = tree_->Find(path);
  if (top == nullptr) return kErrNoSuchEntry;
  out.AddNode(-1, JoinDotted(path));
  std::vector<std::pair<const MemoryTree::Node*, uint32_t>> pending{{top, 0}};
  // An entry without an identity of its own gets one from its full name.
  auto identity = [&](const MemoryTree::Node* node) {
    if (node->hasIdentity) return node->identity;
    RdnPath full;
    for (const MemoryTree::Node* n = node; n != nullptr && n->parent != nullptr; n = n->parent) {
      full.push_back(n->rdn);
    }
    return IdentityFromName(JoinDotted(full));
  };
  uint64_t counted = 0;
  while (!pending.empty()) {
    auto [node, at] = pending.back();
    pending.pop_back();
    if (Hooks().waits.StopRequested()) {
      out.Incomplete(at, kErrCancelled);
      for (const auto& waiting : pending) out.Incomplete(waiting.second, kErrCancelled);
      return kErrCancelled;
    }
    for (const MemoryTree::Node* child : node->children) {
      if (request.entries) {
        out.CountEntry(at, tree_->ClassName(child), identity(child), child->rdn);
      } else {
        out.Count(at, tree_->ClassName(child));
      }
      if (!tree_->IsContainer(child)) continue;
      // The same guard as a server's tally keeps to, so a report says the same of the same tree.
      if (out.Full()) {
        out.Incomplete(at, kErrTooLarge);
        continue;
      }
      pending.emplace_back(child, out.AddNode(static_cast<int32_t>(at), child->rdn));
    }
    counted += node->children.size();
    if (progress) progress(counted);
  }
  return kOk;
}

bool MemoryTree::Names(const Node* node, std::string_view folded) const {
  auto holds = [folded](std::string_view value) {
    return value.size() >= folded.size() &&
           std::search(value.begin(), value.end(), folded.begin(), folded.end(),
                       [](char a, char b) { return Fold(a) == b; }) != value.end();
  };
  if (std::string_view plain = PlainRdnValue(node->rdn); !plain.empty() && holds(plain)) {
    return true;
  }
  auto it = names_.find(node);
  if (it == names_.end()) return false;
  std::string_view all = it->second;
  while (!all.empty()) {
    size_t end = all.find('\0');
    if (holds(all.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return false;
}

// Every entry below the container, in the file's order, depth first; a reference below it stands
// for a part a file cannot search, which makes the search incomplete.
DirStatus MemoryBackend::Find(const RdnPath& path, std::string_view text, const FindLimits& limits,
                              const FoundSink& found, FindOutcome& outcome) {
  constexpr uint64_t kStopEvery = 4096;
  outcome = FindOutcome();
  const MemoryTree::Node* top = nullptr;
  if (DirStatus s = Reach(path, top); s != kOk) return s;
  std::string folded(text);
  for (char& c : folded) c = Fold(c);
  FoundCounter counter(limits, found, outcome);
  DirStatus status = kOk;
  std::vector<std::pair<const MemoryTree::Node*, size_t>> stack{{top, 0}};
  uint64_t visited = 0;
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == node->children.size()) {
      stack.pop_back();
      continue;
    }
    const MemoryTree::Node* child = node->children[next++];
    if (++visited % kStopEvery == 0) {
      Hooks().waits.Pump();
      if (Hooks().waits.StopRequested()) return kErrCancelled;
    }
    if (child->defined && tree_->Names(child, folded)) {
      counter.Add({tree_->FullName(child), tree_->ClassName(child), tree_->IsContainer(child)});
    }
    if (const std::string* url = tree_->ReferralOf(child); url != nullptr) {
      if (status == kOk) {
        status = kErrReferral;
        outcome.detail = *url + " was not searched: this tree is a file, which cannot reach the "
                                "server that holds that part";
      }
      continue;
    }
    if (!child->children.empty()) stack.emplace_back(child, 0);
  }
  if (limits.progress) limits.progress(outcome.matched);
  return status;
}

}  // namespace qm
