#include "WorkstationClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DirNames.h"
#include "EmbeddedFiles.h"
#include "LdapBackend.h"
#include "MemoryTree.h"
#include "WaitHook.h"

namespace qm {

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return !in.bad();
}

std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void FillInfo(const EntryRecord& e, TEntryInfo& info) {
  info.EntryFlags = e.flags;
  info.ChildCount = e.childCount;
  info.Reserved = 0;
  CopyText(e.objectClass, info.ObjectClass, sizeof info.ObjectClass);
}

// A tree whose source could not be loaded. It stays in the list of trees, so the others work; every
// use fails with the load's status, and switching to it says why.
class UnavailableTree : public TreeBackend {
 public:
  UnavailableTree(DirStatus status, std::string why) : status_(status), why_(std::move(why)) {}
  DirStatus Connect(std::string& detail) override {
    detail = why_;
    return status_;
  }
  DirStatus Exists(const RdnPath&) override { return status_; }
  DirStatus ReadInfo(const RdnPath&, EntryRecord&) override { return status_; }
  DirStatus OpenList(const RdnPath&, bool, std::unique_ptr<ListCursor>&) override {
    return status_;
  }
  DirStatus WhoAmI(std::string&) override { return status_; }
  DirStatus DefaultNameContext(std::string&) override { return status_; }

 private:
  DirStatus status_;
  std::string why_;
};

}  // namespace

uint32_t BatchEntryBytes(size_t nameLength, size_t classLength) {
  size_t bytes = 16 + nameLength + 1 + classLength + 1;
  return static_cast<uint32_t>((bytes + 3) & ~size_t{3});
}

std::string UserConfigPath() {
  if (const char* env = std::getenv("QUILLMERE_CLIENT_CONFIG"); env != nullptr && *env != '\0') {
    return env;
  }
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.config";
  }
  return base.empty() ? std::string() : base + "/quillmere/client.ini";
}

ConfigLocation FindConfigLocation() {
  if (const char* env = std::getenv("QUILLMERE_CLIENT_CONFIG"); env != nullptr && *env != '\0') {
    return {ConfigLocation::Kind::kFile, env};
  }
  if (std::string path = UserConfigPath(); !path.empty() && std::ifstream(path).good()) {
    return {ConfigLocation::Kind::kFile, path};
  }
  return {ConfigLocation::Kind::kBuiltIn, kDemoConfigName};
}

namespace {

// Whether a reloaded tree can keep the backend (and the connections) it had.
bool SameSettings(const TreeConfig& a, const TreeConfig& b) {
  return EqualsNoCase(TrimTreeFill(a.name), TrimTreeFill(b.name)) && a.source == b.source &&
         a.ldap == b.ldap && a.defaultContext == b.defaultContext && a.user == b.user &&
         a.base == b.base && a.bindDn == b.bindDn && a.passwordFile == b.passwordFile &&
         a.password == b.password && a.sasl == b.sasl && a.login == b.login &&
         a.allowCleartextPassword == b.allowCleartextPassword && a.startTls == b.startTls &&
         a.caFile == b.caFile && a.pins == b.pins && a.followReferrals == b.followReferrals &&
         a.timeoutSeconds == b.timeoutSeconds;
}

// Adds the user's file to the demo's configuration: its trees after the demo's, its connections
// after theirs; the demo's primary connection stays the primary one.
DirStatus AddUserFile(ClientConfig& config, const std::string& path, std::string& error) {
  std::string text;
  if (!ReadFile(path, text)) return kOk;  // not written yet
  ClientConfig user;
  if (DirStatus s = ParseClientConfig(text, path, Directory(path), user, error); s != kOk) return s;
  for (const TreeConfig& tree : user.trees) {
    for (const TreeConfig& demo : config.trees) {
      if (EqualsNoCase(TrimTreeFill(tree.name), TrimTreeFill(demo.name))) {
        error = path + ":" + std::to_string(tree.line) + ": tree \"" + tree.name +
                "\" is a tree of the built-in demo workstation";
        return kErrBadConfig;
      }
    }
  }
  bool primary = false;
  for (const ConnectionConfig& c : config.connections) primary = primary || c.primary;
  size_t offset = config.trees.size();
  for (TreeConfig& tree : user.trees) config.trees.push_back(std::move(tree));
  for (ConnectionConfig& c : user.connections) {
    c.treeIndex += offset;
    c.primary = c.primary && !primary;
    config.connections.push_back(std::move(c));
  }
  return kOk;
}

}  // namespace

std::string WorkstationClient::WritableConfigPath() const {
  return location_.kind == ConfigLocation::Kind::kFile ? location_.path : UserConfigPath();
}

bool WorkstationClient::InUserFile(std::string_view tree) const {
  size_t from = location_.kind == ConfigLocation::Kind::kFile ? 0 : userTreesFrom_;
  if (location_.kind != ConfigLocation::Kind::kFile && !userFileBeside_) return false;
  for (size_t i = from; i < config_.trees.size(); ++i) {
    if (EqualsNoCase(TrimTreeFill(config_.trees[i].name), TrimTreeFill(tree))) return true;
  }
  return false;
}

void WorkstationClient::OfferPassword(std::string_view tree, Secret password) {
  for (size_t i = 0; i < config_.trees.size() && i < backends_.size(); ++i) {
    if (EqualsNoCase(TrimTreeFill(config_.trees[i].name), TrimTreeFill(tree))) {
      return backends_[i]->OfferPassword(std::move(password));
    }
  }
}

DirStatus WorkstationClient::Reload() {
  if (location_.kind == ConfigLocation::Kind::kBuiltIn) userFileBeside_ = true;
  if (!initialized_) return ClientInit(nullptr, nullptr);
  lastError_.clear();
  std::vector<std::string> warnings;
  std::string error;
  std::vector<std::unique_ptr<TreeBackend>> old = std::move(backends_);
  ClientConfig oldConfig = config_;
  if (DirStatus s = LoadConfiguration(error, warnings); s != kOk) {
    backends_ = std::move(old);
    lastError_ = error;
    return s;
  }
  warnings_ = std::move(warnings);
  // Trees that stayed as they were take their old backend back.
  std::vector<int> moved(oldConfig.trees.size(), -1);
  for (size_t i = 0; i < config_.trees.size(); ++i) {
    for (size_t j = 0; j < oldConfig.trees.size(); ++j) {
      if (old[j] != nullptr && SameSettings(config_.trees[i], oldConfig.trees[j])) {
        backends_[i] = std::move(old[j]);
        moved[j] = static_cast<int>(i);
        break;
      }
    }
  }
  for (auto& [handle, c] : contexts_) {
    if (c.tree < 0) continue;
    int now = moved[static_cast<size_t>(c.tree)];
    if (now < 0) {
      // Its tree changed or went: what it listed came from a backend about to go.
      c.iterations.clear();
      c.ended.reset();
    }
    c.tree = now;
  }
  return kOk;
}

WorkstationClient::WorkstationClient(ConfigLocation location) : location_(std::move(location)) {}

WorkstationClient::~WorkstationClient() = default;

DirStatus WorkstationClient::LoadConfiguration(std::string& error,
                                               std::vector<std::string>& warnings) {
  std::string text;
  std::string baseDir;
  bool builtIn = location_.kind == ConfigLocation::Kind::kBuiltIn;
  if (builtIn) {
    const std::string_view* file = FindEmbeddedFile(location_.path);
    if (file == nullptr) {
      error = location_.path + ":1: no such built-in file";
      return kErrBadConfig;
    }
    text = std::string(*file);
    baseDir = Directory(location_.path);
  } else {
    if (!ReadFile(location_.path, text)) {
      error = location_.path + ":1: cannot be read: " + std::strerror(errno);
      return kErrBadConfig;
    }
    baseDir = Directory(location_.path);
  }
  ClientConfig config;
  if (DirStatus s = ParseClientConfig(text, location_.path, baseDir, config, error); s != kOk) {
    return s;
  }
  config.builtIn = builtIn;
  size_t demoTrees = config.trees.size();
  if (builtIn && userFileBeside_) {
    if (DirStatus s = AddUserFile(config, UserConfigPath(), error); s != kOk) return s;
  }

  // One load per LDIF file, shared by the trees that name it; a failed load is kept with its
  // message, so each of those trees says the same.
  struct Load {
    std::shared_ptr<MemoryTree> tree;
    DirStatus status = kOk;
    std::string error;
  };
  std::vector<std::unique_ptr<TreeBackend>> backends;
  std::map<std::string, Load> loaded;
  for (const TreeConfig& tree : config.trees) {
    if (tree.ldap) {
      std::unique_ptr<TreeBackend> backend;
      if (DirStatus s = MakeLdapBackend(tree, backend, error); s != kOk) return s;
      backends.push_back(std::move(backend));
      continue;
    }
    auto [it, first] = loaded.try_emplace(tree.source);
    Load& load = it->second;
    if (first) {
      std::string ldif;
      if (builtIn && static_cast<size_t>(&tree - config.trees.data()) < demoTrees) {
        const std::string_view* file = FindEmbeddedFile(tree.source);
        if (file != nullptr) {
          ldif = std::string(*file);
        } else {
          load.status = kErrBadLdif;
          load.error =
              tree.file + ":" + std::to_string(tree.line) + ": no built-in file " + tree.source;
        }
      } else if (!ReadFile(tree.source, ldif)) {
        load.status = kErrBadLdif;
        load.error = tree.source + ":1: cannot be read: " + std::strerror(errno);
      }
      if (load.status == kOk) {
        load.tree = std::make_shared<MemoryTree>();
        load.status = load.tree->LoadLdif(std::move(ldif), tree.source, load.error);
      }
      if (load.status != kOk) {
        load.tree.reset();
        warnings.push_back(load.error);
      }
    }
    if (load.status != kOk) {
      backends.push_back(std::make_unique<UnavailableTree>(load.status, load.error));
    } else {
      backends.push_back(
          std::make_unique<MemoryBackend>(load.tree, tree.user, tree.defaultContext));
    }
  }
  config_ = std::move(config);
  backends_ = std::move(backends);
  userTreesFrom_ = demoTrees;
  return kOk;
}

DirStatus WorkstationClient::ClientInit(void*, void*) {
  lastError_.clear();
  if (initialized_) return kOk;
  std::string error;
  std::vector<std::string> warnings;
  DirStatus status = LoadConfiguration(error, warnings);
  if (status != kOk) {
    lastError_ = error;
    return status;
  }
  warnings_ = std::move(warnings);
  initialized_ = true;
  return kOk;
}

const ConnectionConfig* WorkstationClient::FindConnection(ConnRef ref) const {
  if (!initialized_ || ref == 0 || ref > config_.connections.size()) return nullptr;
  return &config_.connections[ref - 1];
}

DirStatus WorkstationClient::ConnGetPrimaryRef(ConnRef& ref) {
  if (!initialized_) return kErrNotInitialized;
  for (size_t i = 0; i < config_.connections.size(); ++i) {
    if (config_.connections[i].primary) {
      ref = static_cast<ConnRef>(i + 1);
      return kOk;
    }
  }
  return kErrNoPrimary;
}

DirStatus WorkstationClient::ConnOpenByRef(ConnRef ref, uint32_t, uint32_t, ConnHandle& handle) {
  if (!initialized_) return kErrNotInitialized;
  if (FindConnection(ref) == nullptr) return kErrBadConnRef;
  handle = ref;
  return kOk;
}

DirStatus WorkstationClient::ConnScanRefs(uint32_t& position, ConnRef& ref) {
  if (!initialized_) return kErrNotInitialized;
  if (position >= config_.connections.size()) return kErrNoMoreConnections;
  ref = ++position;
  return kOk;
}

DirStatus WorkstationClient::ConnGetRefInfo(ConnRef ref, uint32_t item, uint32_t length,
                                            char* out) {
  if (!initialized_) return kErrNotInitialized;
  const ConnectionConfig* conn = FindConnection(ref);
  if (conn == nullptr) return kErrBadConnRef;
  if (item != kConnInfoTreeName) return kErrBadInfoItem;
  if (out == nullptr || length == 0) return kErrBadArgument;
  CopyText(conn->tree, out, length);
  return kOk;
}

WorkstationClient::Context* WorkstationClient::FindContext(DirContext ctx) {
  auto it = contexts_.find(ctx);
  return it == contexts_.end() ? nullptr : &it->second;
}

WorkstationClient::Buffer* WorkstationClient::FindBuffer(DirBuffer buf) {
  auto it = buffers_.find(buf);
  return it == buffers_.end() ? nullptr : &it->second;
}

DirStatus WorkstationClient::DirCreateContext(DirContext& ctx) {
  ctx = nextHandle_++;
  contexts_.emplace(ctx, Context{});
  return kOk;
}

DirContext WorkstationClient::DirDuplicateContext(DirContext ctx) {
  Context* from = FindContext(ctx);
  if (from == nullptr) return 0;
  Context copy;
  copy.flags = from->flags;
  copy.setting = from->setting;
  copy.nameContext = from->nameContext;
  copy.treeName = from->treeName;
  copy.tree = from->tree;
  DirContext handle = nextHandle_++;
  contexts_.emplace(handle, std::move(copy));
  return handle;
}

DirStatus WorkstationClient::DirFreeContext(DirContext ctx) {
  return contexts_.erase(ctx) == 1 ? kOk : kErrBadContext;
}

DirStatus WorkstationClient::DirGetContext(DirContext ctx, uint32_t key, void* value) {
  Context* c = FindContext(ctx);
  if (c == nullptr) return kErrBadContext;
  if (value == nullptr) return kErrBadArgument;
  switch (key) {
    case kCtxFlags:
      std::memcpy(value, &c->flags, sizeof c->flags);
      return kOk;
    case kCtxSetting:
      std::memcpy(value, &c->setting, sizeof c->setting);
      return kOk;
    case kCtxNameContext:
      CopyText(c->nameContext, static_cast<char*>(value), kNameBufferSize);
      return kOk;
    case kCtxTreeName:
      if (c->tree < 0) return kErrNoTree;
      CopyText(c->treeName, static_cast<char*>(value), kNameBufferSize);
      return kOk;
    case kCtxServer:
      if (c->tree < 0) return kErrNoTree;
      CopyText(backends_[c->tree]->Server(), static_cast<char*>(value), kNameBufferSize);
      return kOk;
    default:
      return kErrBadKey;
  }
}

DirStatus WorkstationClient::DirSetContext(DirContext ctx, uint32_t key, const void* value) {
  if (key == kCtxTreeName) lastError_.clear();
  Context* c = FindContext(ctx);
  if (c == nullptr) return kErrBadContext;
  if (value == nullptr) return kErrBadArgument;
  switch (key) {
    case kCtxFlags:
      std::memcpy(&c->flags, value, sizeof c->flags);
      return kOk;
    case kCtxSetting:
      std::memcpy(&c->setting, value, sizeof c->setting);
      return kOk;
    case kCtxNameContext: {
      std::string_view text(static_cast<const char*>(value));
      if (c->tree < 0) return kErrNoTree;
      // A name context is absolute, with or without its leading ".". It is listed with that "."
      // in a name's 255 characters; one that does not fit would be listed under a cut name, which
      // names another entry.
      bool rooted = !text.empty() && text.front() == '.';
      if (text.size() + (rooted ? 0 : 1) >= kNameBufferSize) return kErrNameTooLong;
      RdnPath path;
      std::string_view absolute = rooted ? text.substr(1) : text;
      if (DirStatus s = ParseDottedName(absolute, path); s != kOk) return s;
      if (DirStatus s = backends_[c->tree]->Exists(path); s != kOk) {
        lastError_ = backends_[c->tree]->Detail(path);
        return Settled(s);
      }
      c->nameContext = std::string(text);
      return kOk;
    }
    case kCtxTreeName:
      return SwitchTree(*c, static_cast<const char*>(value));
    default:
      return kErrBadKey;
  }
}

DirStatus WorkstationClient::SwitchTree(Context& c, std::string_view text) {
  if (!initialized_) return kErrNotInitialized;
  std::string_view wanted = TrimTreeFill(text);
  for (size_t i = 0; i < config_.trees.size(); ++i) {
    if (!wanted.empty() && EqualsNoCase(TrimTreeFill(config_.trees[i].name), wanted)) {
      if (DirStatus s = backends_[i]->Connect(lastError_); s != kOk) return Settled(s);
      lastError_.clear();
      c.ended.reset();
      c.tree = static_cast<int>(i);
      c.treeName = std::string(text.substr(0, kNameBufferSize - 1));
      return kOk;
    }
  }
  // Say what the workstation offers instead, so a mistyped or missing name can be put right.
  std::string where = config_.builtIn ? std::string("the built-in demo workstation") : config_.path;
  if (wanted.empty()) {
    bool primary = false;
    for (const ConnectionConfig& conn : config_.connections) primary = primary || conn.primary;
    lastError_ = primary ? "no tree name was given"
                         : "no tree name was given, and no connection of " + where +
                               " is marked \"primary = yes\"";
  } else {
    std::string trees;
    for (const TreeConfig& tree : config_.trees) trees += (trees.empty() ? "" : ", ") + tree.name;
    lastError_ =
        "no tree \"" + std::string(wanted) + "\" in " + where +
        (trees.empty() ? std::string(", which declares none") : " (its trees: " + trees + ")");
  }
  return kErrUnknownTree;
}

DirStatus WorkstationClient::DirGetDefaultNameContext(DirContext ctx, uint32_t size, char* out) {
  Context* c = FindContext(ctx);
  if (c == nullptr) return kErrBadContext;
  if (out == nullptr || size == 0) return kErrBadArgument;
  if (c->tree < 0) return kErrNoTree;
  std::string name;
  if (DirStatus s = backends_[c->tree]->DefaultNameContext(name); s != kOk) return Settled(s);
  CopyText(name, out, size);
  return kOk;
}

DirStatus WorkstationClient::DirWhoAmI(DirContext ctx, char* out) {
  Context* c = FindContext(ctx);
  if (c == nullptr) return kErrBadContext;
  if (out == nullptr) return kErrBadArgument;
  if (c->tree < 0) return kErrNoTree;
  std::string user;
  if (DirStatus s = backends_[c->tree]->WhoAmI(user); s != kOk) return Settled(s);
  CopyText(user, out, kWhoAmIBufferSize);
  return kOk;
}

DirStatus WorkstationClient::DirAllocBuf(uint32_t size, DirBuffer& buf) {
  if (size < 64) return kErrBadArgument;
  buf = nextHandle_++;
  buffers_[buf].capacity = size;
  return kOk;
}

DirStatus WorkstationClient::DirFreeBuf(DirBuffer buf) {
  return buffers_.erase(buf) == 1 ? kOk : kErrBadBuffer;
}

DirStatus WorkstationClient::DirList(DirContext ctx, const char* name, int32_t& iterHandle,
                                     DirBuffer buf) {
  return ListBatch(ctx, name, iterHandle, buf, false);
}

DirStatus WorkstationClient::DirListContainers(DirContext ctx, const char* name,
                                               int32_t& iterHandle, DirBuffer buf) {
  return ListBatch(ctx, name, iterHandle, buf, true);
}

DirStatus WorkstationClient::ListBatch(DirContext ctx, const char* name, int32_t& iterHandle,
                                       DirBuffer buf, bool containersOnly) {
  Context* c = FindContext(ctx);
  if (c == nullptr) return kErrBadContext;
  Buffer* b = FindBuffer(buf);
  if (b == nullptr) return kErrBadBuffer;
  if (c->tree < 0) return kErrNoTree;

  int32_t handle = iterHandle;
  if (handle == kIterationStart) {
    if (name == nullptr) return kErrBadArgument;
    RdnPath path;
    if (DirStatus s = ResolveName(name, c->nameContext, path); s != kOk) return s;
    c->ended.reset();
    Iteration iteration;
    iteration.path = path;
    if (DirStatus s = backends_[c->tree]->OpenList(path, containersOnly, iteration.cursor);
        s != kOk) {
      lastError_ = backends_[c->tree]->Detail(path);
      return Settled(s);
    }
    handle = nextIteration_++;
    if (nextIteration_ <= 0) nextIteration_ = 1;
    c->iterations.emplace(handle, std::move(iteration));
  }
  auto it = c->iterations.find(handle);
  if (it == c->iterations.end()) return kErrBadIteration;
  Iteration& iteration = it->second;

  b->entries.clear();
  b->next = 0;
  uint32_t used = kBatchHeaderBytes;
  bool end = false;
  while (true) {
    EntryRecord entry;
    if (iteration.pending) {
      entry = std::move(*iteration.pending);
      iteration.pending.reset();
    } else {
      DirStatus s = iteration.cursor->Next(entry, end);
      if (s != kOk) {
        lastError_ = backends_[c->tree]->Detail(iteration.path);
        b->entries.clear();
        c->iterations.erase(it);
        return Settled(s);
      }
      if (end) break;
    }
    uint32_t bytes = BatchEntryBytes(entry.name.size(), entry.objectClass.size());
    if (!b->entries.empty() && used + bytes > b->capacity) {
      iteration.pending = std::move(entry);
      break;
    }
    used += bytes;
    b->entries.push_back(std::move(entry));
  }
  if (end) {
    c->ended = std::move(iteration.cursor);
    c->iterations.erase(it);
    iterHandle = kIterationStart;
  } else {
    iterHandle = handle;
  }
  return kOk;
}

DirStatus WorkstationClient::DirGetObjectCount(DirContext ctx, DirBuffer buf, int32_t& count) {
  if (FindContext(ctx) == nullptr) return kErrBadContext;
  Buffer* b = FindBuffer(buf);
  if (b == nullptr) return kErrBadBuffer;
  count = static_cast<int32_t>(b->entries.size());
  return kOk;
}

DirStatus WorkstationClient::DirGetObjectName(DirContext ctx, DirBuffer buf, char* name,
                                              uint32_t& attrCount, TEntryInfo& info) {
  if (FindContext(ctx) == nullptr) return kErrBadContext;
  Buffer* b = FindBuffer(buf);
  if (b == nullptr) return kErrBadBuffer;
  if (name == nullptr) return kErrBadArgument;
  if (b->next >= b->entries.size()) return kErrNoMoreEntries;
  const EntryRecord& e = b->entries[b->next++];
  CopyText(e.name, name, kNameBufferSize);
  attrCount = 0;
  FillInfo(e, info);
  return kOk;
}

DirStatus WorkstationClient::Resolve(DirContext ctx, const char* name, TreeBackend*& backend,
                                     RdnPath& path) {
  Context* c = FindContext(ctx);
  if (c == nullptr) return kErrBadContext;
  if (name == nullptr) return kErrBadArgument;
  if (c->tree < 0) return kErrNoTree;
  if (DirStatus s = ResolveName(name, c->nameContext, path); s != kOk) return s;
  backend = backends_[c->tree].get();
  return kOk;
}

DirStatus WorkstationClient::DirReadObjectInfo(DirContext ctx, const char* name, char* distName,
                                               TEntryInfo& info) {
  TreeBackend* backend = nullptr;
  RdnPath path;
  if (DirStatus s = Resolve(ctx, name, backend, path); s != kOk) return s;
  EntryRecord entry;
  if (DirStatus s = backend->ReadInfo(path, entry); s != kOk) {
    lastError_ = backend->Detail(path);
    return Settled(s);
  }
  if (distName != nullptr) CopyText(entry.name, distName, kNameBufferSize);
  FillInfo(entry, info);
  return kOk;
}

DirStatus WorkstationClient::TallySubtree(DirContext ctx, const char* name,
                                          const TallyProgress& progress, SubtreeTally& out) {
  out = SubtreeTally();
  TreeBackend* backend = nullptr;
  RdnPath path;
  if (DirStatus s = Resolve(ctx, name, backend, path); s != kOk) return s;
  out.maxNodes = MaxContainers(ctx);
  DirStatus s = backend->Tally(path, progress, out);
  if (!out.nodes.empty()) out.nodes[0].name = JoinDotted(path);
  for (TallyNode& node : out.nodes) node.status = Settled(node.status);
  bool whole = std::all_of(out.nodes.begin(), out.nodes.end(),
                           [](const TallyNode& n) { return n.status == kOk; });
  if (s != kOk || !whole) lastError_ = backend->Detail(path);
  return Settled(s);
}
const TreeConfig* WorkstationClient::TreeOf(DirContext ctx) {
  Context* c = FindContext(ctx);
  if (c == nullptr || c->tree < 0) return nullptr;
  return &config_.trees[static_cast<size_t>(c->tree)];
}

int WorkstationClient::DeadlineSeconds(DirContext ctx) {
  const TreeConfig* tree = TreeOf(ctx);
  return tree != nullptr ? tree->deadlineSeconds : 0;
}

uint32_t WorkstationClient::MaxContainers(DirContext ctx) {
  const TreeConfig* tree = TreeOf(ctx);
  return tree != nullptr ? tree->maxContainers : TreeConfig::kDefaultMaxContainers;
}

}  // namespace qm
