// Line by line, through the parser's own lexer (IniLexer.h).
#include "ConfigWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <iterator>

#include "ClientConfig.h"
#include "DirNames.h"
#include "IniLexer.h"

namespace qm {

namespace {

struct Line {
  std::string raw;  // without its end of line
  enum class Kind { kOther, kTree, kConnection, kKey } kind = Kind::kOther;
  std::string name;   // of a tree section
  std::string key;    // folded
  std::string value;  // of a key
  std::string comment;  // a key line's trailing comment, with the blanks before it
};

Line Classify(std::string raw) {
  Line line;
  line.raw = std::move(raw);
  IniLine lexed = LexIniLine(line.raw);
  std::string_view tree;
  // A header the file does not know ends no section here; the parser refuses it anyway.
  if (lexed.kind == IniLine::Kind::kHeader) {
    switch (SectionOf(lexed.header, tree)) {
      case IniSection::kConnection:
        line.kind = Line::Kind::kConnection;
        break;
      case IniSection::kTree:
        line.kind = Line::Kind::kTree;
        line.name = std::string(tree);
        break;
      case IniSection::kUnknown:
        break;
    }
  } else if (lexed.kind == IniLine::Kind::kKey) {
    line.kind = Line::Kind::kKey;
    line.key = lexed.key;
    line.value = std::string(lexed.value);
    line.comment = std::string(lexed.comment);
  }
  return line;
}

std::vector<Line> Split(std::string_view text) {
  std::vector<Line> lines;
  for (std::string_view raw : SplitIniLines(text)) lines.push_back(Classify(std::string(raw)));
  return lines;
}

std::string Join(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& line : lines) out += line.raw + "\n";
  return out;
}

bool SameTree(std::string_view a, std::string_view b) {
  return EqualsNoCase(TrimTreeFill(a), TrimTreeFill(b));
}

bool IsHeader(const Line& line) {
  return line.kind == Line::Kind::kTree || line.kind == Line::Kind::kConnection;
}

// The end (exclusive) of the section whose header is at `start`.
size_t SectionEnd(const std::vector<Line>& lines, size_t start) {
  size_t end = start + 1;
  while (end < lines.size() && !IsHeader(lines[end])) ++end;
  return end;
}

// The tree a [connection] section at `start` names, or nothing.
std::optional<size_t> ConnectionTreeLine(const std::vector<Line>& lines, size_t start) {
  for (size_t i = start + 1; i < SectionEnd(lines, start); ++i) {
    if (lines[i].kind == Line::Kind::kKey && lines[i].key == "tree") return i;
  }
  return std::nullopt;
}

std::string KeyLine(const std::string& key, const std::string& value, const std::string& comment) {
  return key + " = " + value + comment;
}

}  // namespace

bool WritableValue(std::string_view value, std::string& why) {
  if (value.find_first_of("\r\n") != std::string_view::npos || value.find('\0') != value.npos) {
    why = "it must be one line";
    return false;
  }
  if (IniTrim(value) != value) {
    why = "it must not start or end with a blank";
    return false;
  }
  if (IniCommentStart(value) != std::string_view::npos) {
    why = "a \";\" or \"#\" after a blank would start a comment";
    return false;
  }
  return true;
}

std::string SetTreeSection(std::string_view text, const std::string& tree, const SectionKeys& keys,
                           const std::string& renameFrom) {
  std::vector<Line> lines = Split(text);
  const std::string& old = renameFrom.empty() ? tree : renameFrom;
  std::optional<size_t> header;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == Line::Kind::kTree && SameTree(lines[i].name, old)) header = i;
  }
  bool hasConnection = false, hasPrimary = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != Line::Kind::kConnection) continue;
    for (size_t k = i + 1; k < SectionEnd(lines, i); ++k) {
      bool yes = FoldCase(lines[k].value) == "yes" || lines[k].value == "1" ||
                 FoldCase(lines[k].value) == "true" || FoldCase(lines[k].value) == "on";
      if (lines[k].kind == Line::Kind::kKey && lines[k].key == "primary" && yes) hasPrimary = true;
    }
    if (auto at = ConnectionTreeLine(lines, i); at && SameTree(lines[*at].value, old)) {
      hasConnection = true;
      if (!renameFrom.empty()) lines[*at].raw = KeyLine("tree", tree, lines[*at].comment);
    }
  }
  if (!header) {
    // A blank line first, unless the file is empty or ends with one.
    if (!lines.empty() && !IniTrim(lines.back().raw).empty()) lines.push_back(Line{});
    lines.push_back(Classify("[tree " + tree + "]"));
    header = lines.size() - 1;
  } else if (!renameFrom.empty()) {
    const std::string& raw = lines[*header].raw;
    lines[*header] = Classify("[tree " + tree + "]" + raw.substr(raw.find(']') + 1));
  }
  // Each key: rewritten or removed where it stands, else added after the section's last key.
  for (const auto& [key, value] : keys) {
    std::string folded = FoldCase(key);
    size_t end = SectionEnd(lines, *header);
    std::optional<size_t> at;
    size_t lastKey = *header;
    for (size_t i = *header + 1; i < end; ++i) {
      if (lines[i].kind != Line::Kind::kKey) continue;
      lastKey = i;
      if (lines[i].key == folded) at = i;
    }
    if (at) {
      if (value.empty()) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at));
      } else {
        lines[*at] = Classify(KeyLine(key, value, lines[*at].comment));
      }
    } else if (!value.empty()) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastKey) + 1,
                   Classify(KeyLine(key, value, "")));
    }
  }
  if (!hasConnection) {
    if (!IniTrim(lines.back().raw).empty()) lines.push_back(Line{});
    lines.push_back(Classify("[connection]"));
    lines.push_back(Classify("tree = " + tree));
    if (!hasPrimary) lines.push_back(Classify("primary = yes"));
  }
  return Join(lines);
}

std::string RemoveTreeSection(std::string_view text, const std::string& tree) {
  std::vector<Line> lines = Split(text);
  std::vector<Line> kept;
  bool removed = false;
  for (size_t i = 0; i < lines.size();) {
    bool drop = false;
    if (lines[i].kind == Line::Kind::kTree) {
      drop = SameTree(lines[i].name, tree);
    } else if (lines[i].kind == Line::Kind::kConnection) {
      auto at = ConnectionTreeLine(lines, i);
      drop = at && SameTree(lines[*at].value, tree);
    }
    if (!drop) {
      kept.push_back(std::move(lines[i++]));
      continue;
    }
    i = SectionEnd(lines, i);
    removed = true;
  }
  // The blank line that set the removed section apart goes with it.
  while (removed && !kept.empty() && IniTrim(kept.back().raw).empty()) kept.pop_back();
  return Join(kept);
}

namespace {

// Writes `text` to `path` in one step: a file beside it, renamed over it. The file beside it is
// made afresh under a name nobody could have chosen before (mkstemp), so a file someone left in
// its place is never written through.
DirStatus ReplaceFile(const std::string& path, const std::string& text, mode_t mode,
                      std::string& error) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot be written: " + std::strerror(errno);
    return kErrBadConfig;
  }
  fchmod(fd, mode);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": cannot be written: " + std::strerror(errno);
    unlink(temp.c_str());
    return kErrBadConfig;
  }
  return kOk;
}

// The folder, and its parents, as mkdir -p would; private to the user, as configuration is.
DirStatus MakeFolders(const std::string& dir, std::string& error) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at == dir.size() || dir[at] == '/') {
      std::string part = dir.substr(0, at);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        error = part + ": cannot create the folder: " + std::strerror(errno);
        return kErrBadConfig;
      }
    }
  }
  return kOk;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A tree's name as part of a file name, one to one: letters, digits and "-" stand for themselves,
// every other byte is "%XX". Names that differ only in letter case are one tree, never two.
std::string FileNamePart(std::string_view tree) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : TrimTreeFill(tree)) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

// Whoever can write to the folder can swap the configuration, a trusted certificate or the
// history under the program.
DirStatus PrivateFolder(const std::string& dir, std::string& error) {
  if (DirStatus s = MakeFolders(dir, error); s != kOk) return s;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    error = dir + ": cannot be read: " + std::strerror(errno);
    return kErrBadConfig;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
    error = dir + ": refused: others can write to this folder (make it yours, chmod go-w)";
    return kErrBadConfig;
  }
  return kOk;
}

DirStatus EditConfigFile(const std::string& path,
                         const std::function<std::string(std::string_view)>& change,
                         std::string& error) {
  std::string text;
  if (struct stat st {}; stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = path + ": cannot be read";
      return kErrBadConfig;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string changed = change(text);
  std::string dir = FolderOf(path);
  ClientConfig check;
  if (DirStatus s = ParseClientConfig(changed, path, dir, check, error); s != kOk) return s;

  if (DirStatus st = PrivateFolder(dir, error); st != kOk) return st;
  struct stat st {};
  mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  return ReplaceFile(path, changed, mode, error);
}

DirStatus StoreTrustedCertificate(const std::string& configPath, const std::string& tree,
                                  const std::string& caFile, const std::string& pem,
                                  std::string& file, std::string& error) {
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    error = "no certificate to trust";
    return kErrBadArgument;
  }
  std::string dir = FolderOf(configPath);
  file = dir + "/trusted-" + FileNamePart(tree) + ".pem";
  // A file another tree trusts is that tree's to change: replacing it would hand its trust over.
  if (std::ifstream in(configPath, std::ios::binary); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ClientConfig config;
    std::string ignored;
    if (ParseClientConfig(text, configPath, dir, config, ignored) == kOk) {
      for (const TreeConfig& other : config.trees) {
        if (!SameTree(other.name, tree) && other.caFile == file) {
          error = file + " is the CA file of tree " + other.name + ": not replaced";
          return kErrBadArgument;
        }
      }
    }
  }
  // What the tree trusted so far keeps vouching for the servers it did.
  std::string bundle;
  if (!caFile.empty()) {
    std::ifstream in(caFile, std::ios::binary);
    bundle.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  }
  if (bundle.find(pem) == std::string::npos) bundle += pem;
  if (bundle.back() != '\n') bundle += '\n';
  if (DirStatus s = PrivateFolder(dir, error); s != kOk) return s;
  return ReplaceFile(file, bundle, 0644, error);
}

std::string PinsWith(const TreeConfig& tree, const std::string& sha256) {
  std::string pins;
  for (const std::string& pin : tree.pins) pins += (pins.empty() ? "" : " ") + pin;
  if (std::find(tree.pins.begin(), tree.pins.end(), sha256) == tree.pins.end()) {
    pins += (pins.empty() ? "" : " ") + sha256;
  }
  return pins;
}

DirStatus TrustCertificate(const std::string& configPath, const TreeConfig& tree,
                           const std::string& pem, const std::string& sha256,
                           std::string& error) {
  std::string file;
  if (DirStatus s = StoreTrustedCertificate(configPath, tree.name, tree.caFile, pem, file, error);
      s != kOk) {
    return s;
  }
  std::string name = file.substr(file.rfind('/') + 1);
  return EditConfigFile(
      configPath,
      [&](std::string_view text) {
        return SetTreeSection(text, tree.name,
                              {{"ca_file", name}, {"pin_sha256", PinsWith(tree, sha256)}});
      },
      error);
}

}  // namespace qm
