// The workstation's trees: where the configuration is, reading it (with the user's own file
// beside the built-in demo), making each tree's session (an LDIF load shared by the trees that
// name it, or an LDAP session), and reading it again after a change.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "EmbeddedFiles.h"
#include "LdapBackend.h"
#include "MemoryTree.h"
#include "UserFiles.h"
#include "WorkstationClient.h"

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

// A tree whose source could not be loaded. It stays in the list of trees, so the others work; every
// use fails with the load's status, and switching to it says why.
class UnavailableTree : public TreeBackend {
 public:
  UnavailableTree(const ClientHooks& hooks, DirStatus status, std::string why)
      : TreeBackend(hooks), status_(status), why_(std::move(why)) {}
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

std::string UserConfigPath() {
  return UserFilePath("QUILLMERE_CLIENT_CONFIG", "XDG_CONFIG_HOME", ".config", "client.ini");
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

WorkstationClient::WorkstationClient(ConfigLocation location, ClientHooks hooks)
    : location_(std::move(location)), hooks_(std::move(hooks)) {}

WorkstationClient::~WorkstationClient() = default;

std::unique_ptr<Workstation> OpenWorkstation(ConfigLocation location, ClientHooks hooks) {
  return std::make_unique<WorkstationClient>(std::move(location), std::move(hooks));
}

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
      if (DirStatus s = MakeLdapBackend(tree, hooks_, backend, error); s != kOk) return s;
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
      backends.push_back(std::make_unique<UnavailableTree>(hooks_, load.status, load.error));
    } else {
      backends.push_back(
          std::make_unique<MemoryBackend>(load.tree, tree.user, tree.defaultContext, hooks_));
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


}  // namespace qm
