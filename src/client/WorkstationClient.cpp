// The handle API over the trees' sessions: connections, contexts and their tree switches,
// result buffers and the batches of a listing, entry information and the subtree tally. How the
// trees are made is WorkstationTrees.cpp's.
#include "WorkstationClient.h"

#include <algorithm>
#include <cstring>

#include "DirNames.h"

namespace qm {

namespace {

void FillInfo(const EntryRecord& e, TEntryInfo& info) {
  info.EntryFlags = e.flags;
  info.ChildCount = e.childCount;
  info.Reserved = 0;
  CopyText(e.objectClass, info.ObjectClass, sizeof info.ObjectClass);
}

}  // namespace

uint32_t BatchEntryBytes(size_t nameLength, size_t classLength) {
  size_t bytes = 16 + nameLength + 1 + classLength + 1;
  return static_cast<uint32_t>((bytes + 3) & ~size_t{3});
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
        return hooks_.waits.Settled(s);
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
      if (DirStatus s = backends_[i]->Connect(lastError_); s != kOk) return hooks_.waits.Settled(s);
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
  if (DirStatus s = backends_[c->tree]->DefaultNameContext(name); s != kOk) return hooks_.waits.Settled(s);
  CopyText(name, out, size);
  return kOk;
}

DirStatus WorkstationClient::DirWhoAmI(DirContext ctx, char* out) {
  Context* c = FindContext(ctx);
  if (c == nullptr) return kErrBadContext;
  if (out == nullptr) return kErrBadArgument;
  if (c->tree < 0) return kErrNoTree;
  std::string user;
  if (DirStatus s = backends_[c->tree]->WhoAmI(user); s != kOk) return hooks_.waits.Settled(s);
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
      return hooks_.waits.Settled(s);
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
        return hooks_.waits.Settled(s);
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
    return hooks_.waits.Settled(s);
  }
  if (distName != nullptr) CopyText(entry.name, distName, kNameBufferSize);
  FillInfo(entry, info);
  return kOk;
}

DirStatus WorkstationClient::TallySubtree(DirContext ctx, const char* name,
                                          const TallyRequest& request,
                                          const TallyProgress& progress, SubtreeTally& out) {
  out = SubtreeTally();
  TreeBackend* backend = nullptr;
  RdnPath path;
  if (DirStatus s = Resolve(ctx, name, backend, path); s != kOk) return s;
  out.maxNodes = MaxContainers(ctx);
  // The tree's own named counts, then the caller's; a caller's count of the same name replaces
  // the tree's for this tally.
  TallyRequest asked = request;
  if (const TreeConfig* tree = TreeOf(ctx); tree != nullptr && !tree->namedCounts.empty()) {
    std::vector<NamedCount> counts;
    for (const NamedCount& own : tree->namedCounts) {
      if (std::none_of(request.counts.begin(), request.counts.end(),
                       [&](const NamedCount& c) { return c.name == own.name; })) {
        counts.push_back(own);
      }
    }
    counts.insert(counts.end(), request.counts.begin(), request.counts.end());
    asked.counts = std::move(counts);
  }
  DirStatus s = backend->Tally(path, asked, progress, out);
  if (!out.nodes.empty()) out.nodes[0].name = JoinDotted(path);
  for (TallyNode& node : out.nodes) node.status = hooks_.waits.Settled(node.status);
  for (CountColumn& column : out.counts) column.status = hooks_.waits.Settled(column.status);
  bool whole = std::all_of(out.nodes.begin(), out.nodes.end(),
                           [](const TallyNode& n) { return n.status == kOk; });
  if (s != kOk || !whole) lastError_ = backend->Detail(path);
  return hooks_.waits.Settled(s);
}

DirStatus WorkstationClient::EstimateSubtree(DirContext ctx, const char* name, uint64_t& estimate) {
  estimate = 0;
  TreeBackend* backend = nullptr;
  RdnPath path;
  if (DirStatus s = Resolve(ctx, name, backend, path); s != kOk) return s;
  return hooks_.waits.Settled(backend->Estimate(path, estimate));
}

DirStatus WorkstationClient::FindInSubtree(DirContext ctx, const char* name, std::string_view text,
                                           const FindLimits& limits, const FoundSink& found,
                                           FindOutcome& outcome) {
  outcome = FindOutcome();
  TreeBackend* backend = nullptr;
  RdnPath path;
  if (DirStatus s = Resolve(ctx, name, backend, path); s != kOk) return s;
  if (text.empty()) return kErrBadArgument;
  // No name holds one, and servers disagree on a filter that does: one refuses it, another cuts
  // the value there and finds what the text before it finds.
  if (text.find('\0') != std::string_view::npos) {
    lastError_ = "the text holds a NUL character, which no name holds";
    return kErrBadArgument;
  }
  DirStatus s = backend->Find(path, text, limits, found, outcome);
  outcome.complete = s == kOk;
  lastError_ = s == kOk                ? std::string()
               : !outcome.detail.empty() ? outcome.detail
                                         : backend->Detail(path);
  return hooks_.waits.Settled(s);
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
