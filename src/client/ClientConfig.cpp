// The client configuration's parser: sections and keys through the INI lexer, each tree's keys
// checked as they come (their values through ConfigValues) and the whole checked at the end; and
// finding a tree by name.
#include "ClientConfig.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>

#include "ConfigValues.h"
#include "FilterSyntax.h"
#include "DirClient.h"
#include "DirNames.h"
#include "IniLexer.h"

namespace qm {

namespace {

// The client hands a tree name out in a buffer of this many bytes, its NUL included.
constexpr size_t kMaxTreeName = kTreeNameBufferSize - 1;
// A name goes to the client with a leading "." in a buffer of kNameBufferSize bytes.
constexpr size_t kMaxRootedName = kNameBufferSize - 1;

// Past this a count would need far more memory than the guard is there to protect.
constexpr uint32_t kMaxMaxContainers = 100000000;

// Keys that only an LDAP tree uses; `user` is the one key that only an LDIF tree uses.
constexpr std::array<std::string_view, 11> kLdapOnlyKeys = {
    "base",    "bind_dn",  "password_file",           "password",
    "sasl",    "starttls", "ca_file",                 "timeout",
    "allow_cleartext_password", "follow_referrals", "pin_sha256"};

class Parser {
 public:
  Parser(const std::string& path, const std::string& baseDir, ClientConfig& out)
      : path_(path), baseDir_(baseDir), out_(out) {}

  bool Run(std::string_view text) {
    for (std::string_view raw : SplitIniLines(text)) {
      ++line_;
      IniLine line = LexIniLine(raw);
      if (line.nul) {
        Fail(line_, "the line holds a NUL byte");
      } else {
        Line(line);
      }
      if (failed_) return false;
    }
    Finish();
    return !failed_;
  }

  std::string error;

 private:
  enum class Section { kNone, kTree, kConnection };

  void Fail(int line, const std::string& what) {
    if (failed_) return;
    failed_ = true;
    error = path_ + ":" + std::to_string(line) + ": " + what;
  }

  void Line(const IniLine& line) {
    switch (line.kind) {
      case IniLine::Kind::kBlank:
        return;
      case IniLine::Kind::kOpenHeader:
        keyLines_.clear();
        return Fail(line_, "a section header must end with \"]\"");
      case IniLine::Kind::kHeader:
        keyLines_.clear();
        return Header(line.header);
      case IniLine::Kind::kText:
        return Fail(line_, "expected \"key = value\"");
      case IniLine::Kind::kKey:
        return Key(line.key, line.value);
    }
  }

  void Header(std::string_view header) {
    std::string_view name;
    switch (SectionOf(header, name)) {
      case IniSection::kConnection:
        section_ = Section::kConnection;
        out_.connections.emplace_back();
        out_.connections.back().line = line_;
        return;
      case IniSection::kTree:
        return TreeHeader(name);
      case IniSection::kUnknown:
        return Fail(line_, "unknown section \"[" + std::string(header) +
                               "]\" (expected [tree NAME] or [connection])");
    }
  }

  void TreeHeader(std::string_view name) {
    if (name.empty()) return Fail(line_, "a [tree NAME] section needs a name");
    if (TrimTreeFill(name).empty()) {
      return Fail(line_, "a tree name needs more than \"_\" fill");
    }
    if (name.size() > kMaxTreeName) {
      return Fail(line_, "a tree name has at most " + std::to_string(kMaxTreeName) +
                             " characters, as the client reports it");
    }
    for (const TreeConfig& t : out_.trees) {
      if (EqualsNoCase(TrimTreeFill(t.name), TrimTreeFill(name))) {
        return Fail(line_, "tree \"" + std::string(name) + "\" is declared twice");
      }
    }
    section_ = Section::kTree;
    out_.trees.emplace_back();
    out_.trees.back().name = std::string(name);
    out_.trees.back().file = path_;
    out_.trees.back().line = line_;
    treeKeyLines_.emplace_back();
  }

  void Key(const std::string& key, std::string_view value) {
    if (key.empty()) return Fail(line_, "a key is missing before \"=\"");
    if (section_ == Section::kNone) {
      return Fail(line_, "\"" + key + "\" stands before any [tree NAME] or [connection] section");
    }
    if (auto [first, added] = keyLines_.emplace(key, line_); !added) {
      return Fail(line_, "\"" + key + "\" is given twice in this section (first at line " +
                             std::to_string(first->second) + ")");
    }
    switch (section_) {
      case Section::kNone:
        return;
      case Section::kTree:
        treeKeyLines_.back()[key] = line_;
        return TreeKey(out_.trees.back(), key, value);
      case Section::kConnection:
        return ConnectionKey(out_.connections.back(), key, value);
    }
  }

  void TreeKey(TreeConfig& t, const std::string& key, std::string_view value) {
    bool flag = false;
    if (key == "source") {
      if (value.empty()) return Fail(line_, "source is empty");
      if (IsLdapUrl(value)) {
        // Several URLs are replicas of one directory; every one of them must be an LDAP URL.
        for (const std::string& url : Words(value)) {
          if (!IsLdapUrl(url)) {
            return Fail(line_, "source lists \"" + url +
                                   "\", which is no ldap://, ldaps:// or ldapi:// URL (replicas "
                                   "are LDAP URLs separated by blanks)");
          }
        }
        t.ldap = true;
        t.source = std::string(value);
      } else if (value.find("://") != std::string_view::npos) {
        return Fail(line_, "source must be an LDIF file or an ldap://, ldaps:// or ldapi:// URL");
      } else {
        t.ldap = false;
        t.source = ResolvePath(baseDir_, value);
      }
    } else if (key == "default_context") {
      RdnPath path;
      bool rooted = !value.empty() && value.front() == '.';
      if (ParseDottedName(rooted ? value.substr(1) : value, path) != kOk) {
        return Fail(line_, "default_context is not a valid dotted name");
      }
      // "." would name the root in a spelling the window cannot go up from or walk below.
      if (value == ".") return Fail(line_, "default_context \".\" names no container; use [root]");
      if (value.size() + (rooted ? 0 : 1) > kMaxRootedName) {
        return Fail(line_, "default_context is longer than a name can be (" +
                               std::to_string(kMaxRootedName) +
                               " characters with its leading \".\")");
      }
      t.defaultContext = std::string(value);
    } else if (key == "user") {
      t.user = std::string(value);
    } else if (key == "base") {
      RdnPath path;
      if (LdapDnToPath(value, path) != kOk) return Fail(line_, "base is not a valid LDAP DN");
      t.base = std::string(value);
    } else if (key == "bind_dn") {
      if (!ValidBindIdentity(value)) {
        return Fail(line_, "bind_dn must be an LDAP DN, user@domain or DOMAIN\\user");
      }
      t.bindDn = std::string(value);
    } else if (key == "password_file") {
      t.passwordFile = ResolvePath(baseDir_, value);
    } else if (key == "sasl") {
      if (EqualsNoCase(value, "EXTERNAL")) {
        t.sasl = "EXTERNAL";
      } else if (EqualsNoCase(value, "GSSAPI")) {
        t.sasl = "GSSAPI";
      } else {
        return Fail(line_, "sasl must be EXTERNAL or GSSAPI");
      }
    } else if (key == "allow_cleartext_password") {
      if (!ParseBool(value, flag)) return Fail(line_, "allow_cleartext_password must be yes or no");
      t.allowCleartextPassword = flag;
    } else if (key == "starttls") {
      if (!ParseBool(value, flag)) return Fail(line_, "starttls must be yes or no");
      t.startTls = flag;
    } else if (key == "ca_file") {
      t.caFile = ResolvePath(baseDir_, value);
    } else if (key == "timeout") {
      if (!ParseWhole(value, 1, 3600, t.timeoutSeconds)) {
        return Fail(line_, "timeout must be a whole number of seconds from 1 to 3600");
      }
    } else if (key == "deadline") {
      if (!ParseWhole(value, 0, kMaxDeadlineSeconds, t.deadlineSeconds)) {
        return Fail(line_, "deadline must be a whole number of seconds from 0 (none) to " +
                               std::to_string(kMaxDeadlineSeconds));
      }
    } else if (key == "max_containers") {
      if (!ParseWhole(value, 1u, kMaxMaxContainers, t.maxContainers)) {
        return Fail(line_, "max_containers must be a whole number from 1 to " +
                               std::to_string(kMaxMaxContainers));
      }
    } else if (key == "follow_referrals") {
      std::vector<std::string> patterns = Words(value);
      if (patterns.empty()) return Fail(line_, "follow_referrals lists no host");
      for (const std::string& pattern : patterns) {
        bool plain = std::all_of(pattern.begin(), pattern.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                 c == '*' || c == '?' || c == ':' || c == '_' || c == '[' || c == ']';
        });
        std::string host;
        int port = 0;
        if (!plain || !SplitFollowEntry(pattern, host, port)) {
          return Fail(line_,
                      "follow_referrals takes host names, patterns such as *.example.com, or "
                      "either with :PORT, not \"" +
                          pattern + "\"");
        }
        t.followReferrals.push_back(FoldCase(pattern));
      }
    } else if (key == "pin_sha256") {
      std::vector<std::string> pins = Words(value);
      if (pins.empty()) return Fail(line_, "pin_sha256 lists no fingerprint");
      for (const std::string& pin : pins) {
        std::string normal;
        if (!ParseFingerprint(pin, normal)) {
          return Fail(line_, "pin_sha256 takes SHA-256 fingerprints (32 hex pairs joined by "
                             "\":\"), not \"" + pin + "\"");
        }
        t.pins.push_back(normal);
      }
    } else if (key.rfind("count.", 0) == 0) {
      std::string name = key.substr(6);
      if (!ValidCountName(name)) {
        return Fail(line_, "\"" + key + "\": a count's name is 1 to 64 letters, digits, \"_\" or \"-\"");
      }
      if (std::string why = FilterSyntaxError(value); !why.empty()) {
        return Fail(line_, "\"" + key + "\" is not a valid LDAP filter: " + why);
      }
      t.namedCounts.push_back(NamedCount{name, std::string(value)});
    } else if (key == "password") {
      if (!EqualsNoCase(value, "keyring")) {
        return Fail(line_,
                    "passwords are not kept in the configuration; use password = keyring, "
                    "password_file, or leave both out to be asked at the login");
      }
      t.password = PasswordSource::kKeyring;
    } else {
      return Fail(line_, "unknown key \"" + key + "\" in a [tree] section");
    }
  }

  void ConnectionKey(ConnectionConfig& c, const std::string& key, std::string_view value) {
    if (key == "tree") {
      if (TrimTreeFill(value).empty()) return Fail(line_, "tree is empty");
      if (value.size() > kMaxTreeName) {
        return Fail(line_, "tree has at most " + std::to_string(kMaxTreeName) +
                               " characters, as the client reports it");
      }
      c.tree = std::string(value);
    } else if (key == "server") {
      c.server = std::string(value);
    } else if (key == "primary") {
      if (!ParseBool(value, c.primary)) return Fail(line_, "primary must be yes or no");
    } else {
      return Fail(line_, "unknown key \"" + key + "\" in a [connection] section");
    }
  }

  void Finish() {
    for (size_t i = 0; i < out_.trees.size() && !failed_; ++i)
      CheckTree(out_.trees[i], treeKeyLines_[i]);
    if (failed_) return;
    DecideLogins();
    int primaryLine = 0;
    for (ConnectionConfig& c : out_.connections) {
      if (c.tree.empty()) return Fail(c.line, "a [connection] needs a tree");
      bool found = false;
      for (size_t i = 0; i < out_.trees.size(); ++i) {
        if (EqualsNoCase(TrimTreeFill(out_.trees[i].name), TrimTreeFill(c.tree))) {
          c.treeIndex = i;
          found = true;
          break;
        }
      }
      if (!found)
        return Fail(c.line, "no [tree " + std::string(TrimTreeFill(c.tree)) + "] section");
      if (c.primary) {
        if (primaryLine != 0) {
          return Fail(c.line, "a second primary connection (the first is at line " +
                                  std::to_string(primaryLine) + ")");
        }
        primaryLine = c.line;
      }
    }
  }

  // Keys that do not apply to the tree's kind, and settings that cannot work together.
  void CheckTree(const TreeConfig& t, const std::map<std::string, int>& keys) {
    if (t.source.empty()) return Fail(t.line, "tree \"" + t.name + "\" has no source");
    auto lineOf = [&](const std::string& key) {
      auto it = keys.find(key);
      return it == keys.end() ? t.line : it->second;
    };
    if (!t.ldap) {
      for (std::string_view key : kLdapOnlyKeys) {
        std::string name(key);
        if (keys.count(name) != 0) {
          // Appended, not added up from a literal: GCC 12 at -O3 warns (falsely) on the latter.
          std::string message = "\"";
          message.append(name).append("\" applies to LDAP trees only, and tree \"");
          message.append(t.name).append("\" is an LDIF file");
          return Fail(lineOf(name), message);
        }
      }
      return;
    }
    if (keys.count("user") != 0) {
      return Fail(lineOf("user"),
                  "\"user\" applies to LDIF trees only: an LDAP server tells who is logged in");
    }
    std::vector<std::string> urls = SourceUrls(t);
    if (t.startTls && std::any_of(urls.begin(), urls.end(), [](const std::string& url) {
          return StartsWithNoCase(url, "ldaps://");
        })) {
      return Fail(lineOf("starttls"),
                  "starttls cannot be used with ldaps://, which is TLS already");
    }
    if (!t.passwordFile.empty() && t.bindDn.empty()) {
      return Fail(t.line, "tree \"" + t.name + "\" has a password_file but no bind_dn");
    }
    if (!t.sasl.empty() && !t.bindDn.empty()) {
      return Fail(lineOf("sasl"), "sasl and bind_dn exclude each other");
    }
    if (t.password == PasswordSource::kKeyring && t.bindDn.empty()) {
      return Fail(lineOf("password"), "password = keyring needs a bind_dn to log in with");
    }
    if (t.password == PasswordSource::kKeyring && !t.passwordFile.empty()) {
      return Fail(lineOf("password"), "password = keyring and password_file exclude each other");
    }
  }

  // The login each tree makes, decided once from its keys.
  void DecideLogins() {
    for (TreeConfig& t : out_.trees) {
      if (t.sasl == "GSSAPI") {
        t.login = LoginMethod::kSaslGssapi;
      } else if (!t.sasl.empty()) {
        t.login = LoginMethod::kSaslExternal;
      } else if (!t.bindDn.empty()) {
        t.login = LoginMethod::kSimple;
        if (!t.passwordFile.empty()) t.password = PasswordSource::kFile;
      } else {
        t.login = LoginMethod::kAnonymous;
      }
    }
  }

  const std::string& path_;
  const std::string& baseDir_;
  ClientConfig& out_;
  Section section_ = Section::kNone;
  std::map<std::string, int> keyLines_;                   // of the current section
  std::vector<std::map<std::string, int>> treeKeyLines_;  // per tree, for the final checks
  int line_ = 0;
  bool failed_ = false;
};

}  // namespace

std::string_view TrimTreeFill(std::string_view name) {
  while (!name.empty() && name.back() == '_') name.remove_suffix(1);
  return name;
}

const TreeConfig* FindTree(const ClientConfig& config, std::string_view name) {
  for (const TreeConfig& t : config.trees) {
    if (EqualsNoCase(TrimTreeFill(t.name), TrimTreeFill(name))) return &t;
  }
  return nullptr;
}

DirStatus ParseClientConfig(std::string_view text, const std::string& path,
                            const std::string& baseDir, ClientConfig& out, std::string& error) {
  out = ClientConfig{};
  out.path = path;
  Parser parser(path, baseDir, out);
  if (!parser.Run(text)) {
    error = parser.error;
    return kErrBadConfig;
  }
  return kOk;
}

}  // namespace qm
