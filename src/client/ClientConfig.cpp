#include "ClientConfig.h"

#include <charconv>

#include "DirNames.h"

namespace qm {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool ParseBool(std::string_view v, bool& out) {
  std::string f = FoldCase(v);
  if (f == "yes" || f == "true" || f == "1" || f == "on") {
    out = true;
    return true;
  }
  if (f == "no" || f == "false" || f == "0" || f == "off") {
    out = false;
    return true;
  }
  return false;
}

std::string Resolve(const std::string& baseDir, std::string_view file) {
  if (file.empty() || file.front() == '/' || baseDir.empty()) return std::string(file);
  return baseDir + "/" + std::string(file);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

class Parser {
 public:
  Parser(const std::string& path, const std::string& baseDir, ClientConfig& out)
      : path_(path), baseDir_(baseDir), out_(out) {}

  bool Run(std::string_view text) {
    size_t pos = 0;
    while (pos <= text.size() && !failed_) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      ++line_;
      Line(Trim(line));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    if (!failed_) Finish();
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

  void Line(std::string_view line) {
    if (line.empty() || line.front() == '#' || line.front() == ';') return;
    if (line.front() == '[') {
      if (line.back() != ']') return Fail(line_, "a section header must end with \"]\"");
      std::string_view header = Trim(line.substr(1, line.size() - 2));
      if (EqualsNoCase(header, "connection")) {
        section_ = Section::kConnection;
        out_.connections.emplace_back();
        out_.connections.back().line = line_;
        return;
      }
      if (StartsWithNoCase(header, "tree ") || StartsWithNoCase(header, "tree\t")) {
        std::string_view name = Trim(header.substr(5));
        if (name.empty()) return Fail(line_, "a [tree NAME] section needs a name");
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
        return;
      }
      return Fail(line_, "unknown section \"[" + std::string(header) +
                             "]\" (expected [tree NAME] or [connection])");
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(line_, "expected \"key = value\"");
    std::string key = FoldCase(Trim(line.substr(0, eq)));
    std::string_view value = Trim(line.substr(eq + 1));
    if (key.empty()) return Fail(line_, "a key is missing before \"=\"");
    switch (section_) {
      case Section::kNone:
        return Fail(line_, "\"" + key + "\" stands before any [tree NAME] or [connection] section");
      case Section::kTree:
        return TreeKey(out_.trees.back(), key, value);
      case Section::kConnection:
        return ConnectionKey(out_.connections.back(), key, value);
    }
  }

  void TreeKey(TreeConfig& t, const std::string& key, std::string_view value) {
    bool flag = false;
    if (key == "source") {
      if (value.empty()) return Fail(line_, "source is empty");
      if (StartsWithNoCase(value, "ldap://") || StartsWithNoCase(value, "ldaps://") ||
          StartsWithNoCase(value, "ldapi://")) {
        t.ldap = true;
        t.source = std::string(value);
      } else if (value.find("://") != std::string_view::npos) {
        return Fail(line_, "source must be an LDIF file or an ldap://, ldaps:// or ldapi:// URL");
      } else {
        t.ldap = false;
        t.source = Resolve(baseDir_, value);
      }
    } else if (key == "default_context") {
      RdnPath path;
      if (ParseDottedName(value.empty() || value.front() != '.' ? value : value.substr(1), path) !=
          kOk) {
        return Fail(line_, "default_context is not a valid dotted name");
      }
      t.defaultContext = std::string(value);
    } else if (key == "user") {
      t.user = std::string(value);
    } else if (key == "base") {
      RdnPath path;
      if (LdapDnToPath(value, path) != kOk) return Fail(line_, "base is not a valid LDAP DN");
      t.base = std::string(value);
    } else if (key == "bind_dn") {
      RdnPath path;
      if (LdapDnToPath(value, path) != kOk) return Fail(line_, "bind_dn is not a valid LDAP DN");
      t.bindDn = std::string(value);
    } else if (key == "password_file") {
      t.passwordFile = Resolve(baseDir_, value);
    } else if (key == "sasl") {
      if (!EqualsNoCase(value, "EXTERNAL")) return Fail(line_, "sasl supports EXTERNAL only");
      t.sasl = "EXTERNAL";
    } else if (key == "starttls") {
      if (!ParseBool(value, flag)) return Fail(line_, "starttls must be yes or no");
      t.startTls = flag;
    } else if (key == "ca_file") {
      t.caFile = Resolve(baseDir_, value);
    } else if (key == "timeout") {
      int seconds = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 ||
          seconds > 3600) {
        return Fail(line_, "timeout must be a whole number of seconds from 1 to 3600");
      }
      t.timeoutSeconds = seconds;
    } else if (key == "password") {
      return Fail(line_, "passwords are not kept in the configuration; use password_file");
    } else {
      return Fail(line_, "unknown key \"" + key + "\" in a [tree] section");
    }
  }

  void ConnectionKey(ConnectionConfig& c, const std::string& key, std::string_view value) {
    if (key == "tree") {
      if (TrimTreeFill(value).empty()) return Fail(line_, "tree is empty");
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
    for (const TreeConfig& t : out_.trees) {
      if (t.source.empty()) return Fail(t.line, "tree \"" + t.name + "\" has no source");
      if (!t.passwordFile.empty() && t.bindDn.empty()) {
        return Fail(t.line, "tree \"" + t.name + "\" has a password_file but no bind_dn");
      }
    }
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

  const std::string& path_;
  const std::string& baseDir_;
  ClientConfig& out_;
  Section section_ = Section::kNone;
  int line_ = 0;
  bool failed_ = false;
};

}  // namespace

std::string_view TrimTreeFill(std::string_view name) {
  while (!name.empty() && name.back() == '_') name.remove_suffix(1);
  return name;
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
