// How the configuration's values are read and checked, and the pieces of an LDAP URL the client
// needs (its host and port, and whether a reference may lead there).
#include "ConfigValues.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

#include "ClientConfig.h"
#include "DirNames.h"

namespace qm {

// A simple bind's identity: an LDAP DN, or as Active Directory also takes it, a user principal
// name (user@domain) or a down-level name (DOMAIN\\user).
bool ValidBindIdentity(std::string_view id) {
  // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8
  // names pass. The empty test comes first because front() and back() need a character.
  auto plain = [](std::string_view text) {
    return !text.empty() && text.front() != ' ' && text.back() != ' ' &&
           std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  };
  // Labels of 1 to 63 letters, digits or inner hyphens, joined by dots; one label alone is enough.
  auto hostLike = [](std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    for (std::string_view rest = text; !rest.empty();) {
      size_t dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
      }
      for (char c : label) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      }
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
      // A final dot leaves nothing to scan, and the loop would end as if all were well: "corp." is
      // refused here.
      if (rest.empty()) return false;
    }
    return true;
  };
  if (!plain(id)) return false;
  size_t at = id.rfind('@');
  size_t backslash = id.find('\\');
  // An "=" marks a DN, whatever else the text holds: "cn=a@b,dc=x" goes to the DN parser, where a
  // backslash is also legal. Without "=", exactly one of the two forms must fit; a text with both
  // "@" and a backslash, or with neither, is refused.
  if (id.find('=') == std::string_view::npos) {
    if (at != std::string_view::npos && backslash == std::string_view::npos) {
      return at > 0 && plain(id.substr(0, at)) && hostLike(id.substr(at + 1));
    }
    if (backslash != std::string_view::npos && at == std::string_view::npos) {
      std::string_view domain = id.substr(0, backslash), user = id.substr(backslash + 1);
      return domain.size() <= 15 && hostLike(domain) && plain(user) &&
             user.find('\\') == std::string_view::npos;
    }
    return false;
  }
  RdnPath path;
  return LdapDnToPath(id, path) == kOk && !path.empty();
}

// An unknown word returns false and leaves `out` as it was, so a default set beforehand survives.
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

std::string ResolvePath(const std::string& baseDir, std::string_view file) {
  // An empty name stays empty; joined to the folder, it would name the folder itself.
  if (file.empty() || file.front() == '/' || baseDir.empty()) return std::string(file);
  return baseDir + "/" + std::string(file);
}

bool IsLdapUrl(std::string_view value) {
  return StartsWithNoCase(value, "ldap://") || StartsWithNoCase(value, "ldaps://") ||
         StartsWithNoCase(value, "ldapi://");
}

// Words separated by blanks, tabs or commas.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(" \t,", pos);
    if (end == std::string_view::npos) end = text.size();
    // Separators in a row, as in "a, b", give an empty stretch between them, which is skipped.
    if (end > pos) words.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// A SHA-256 fingerprint as the certificate view shows it: 32 hex pairs joined by ":"; upper case.
bool ParseFingerprint(std::string_view text, std::string& out) {
  // 32 pairs and the 31 colons between them: 95 characters.
  if (text.size() != 32 * 3 - 1) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Colons belong at indexes 2, 5, 8 and so on up to 92. A wrong character returns with `out`
    // partly filled, so it counts only on success.
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return true;
}

int DefaultPort(std::string_view scheme) {
  if (EqualsNoCase(scheme, "ldap")) return 389;
  if (EqualsNoCase(scheme, "ldaps")) return 636;
  return 0;
}

// A port of 1 to 65535, written out in full.
bool ParsePort(std::string_view text, int& port) {
  // from_chars takes no leading blank or "+", and `end` shows leftovers such as the "x" of "389x".
  // A number like 70000 is stored in `port` before the range refuses it, so callers must use
  // `port` only on true.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// A follow_referrals entry: its host pattern and its port (0: the reference's scheme's). An IPv6
// address with a port stands in brackets; without brackets, two colons or more make an address.
bool SplitFollowEntry(std::string_view entry, std::string& host, int& port) {
  port = 0;
  std::string_view portText;
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    // Both a missing "]" and the empty "[]" are refused.
    if (close == std::string_view::npos || close == 1) return false;
    host = std::string(entry.substr(1, close - 1));
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      if (!ParsePort(portText, port)) return false;
    }
  } else if (size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(entry.substr(0, colon));
    if (!ParsePort(entry.substr(colon + 1), port)) return false;
  } else {
    host = std::string(entry);
  }
  // Brackets stand only around an address; fnmatch would take them for a set of characters.
  return !host.empty() && host.find_first_of("[]") == std::string::npos;
}

std::vector<std::string> SourceUrls(const TreeConfig& tree) {
  // A source that is not LDAP is kept whole, blanks and commas included.
  if (!tree.ldap) return {tree.source};
  return Words(tree.source);
}

std::string UrlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || !IsLdapUrl(url) || StartsWithNoCase(url, "ldapi://")) {
    return {};
  }
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : FoldCase(rest.substr(1, close - 1));
  }
  return FoldCase(rest.substr(0, rest.find(':')));
}

int UrlPort(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || UrlHost(url).empty()) return 0;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  // Drops the address up to its "]", so that its own colons are not taken for the port's:
  // "[::1]:636" becomes "]:636".
  if (!rest.empty() && rest.front() == '[') rest.remove_prefix(std::min(rest.find(']'), rest.size()));
  int port = 0;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    // A port that is written but invalid gives 0, not the scheme's default, so MayFollowTo matches
    // no reference to that URL.
    return ParsePort(rest.substr(colon + 1), port) ? port : 0;
  }
  return DefaultPort(url.substr(0, scheme));
}

bool MayFollowTo(const TreeConfig& tree, std::string_view scheme, std::string_view host, int port) {
  std::string wanted = FoldCase(host);
  if (wanted.empty() || DefaultPort(scheme) == 0) return false;
  if (port == 0) port = DefaultPort(scheme);
  // With no entries, a reference may lead only to a server the tree itself names, with the same
  // scheme, host and port. Once there are entries they alone decide, and the tree's own servers
  // need one too.
  if (tree.followReferrals.empty()) {
    for (const std::string& url : SourceUrls(tree)) {
      if (StartsWithNoCase(url, std::string(scheme) + "://") && UrlHost(url) == wanted &&
          UrlPort(url) == port) {
        return true;
      }
    }
    return false;
  }
  return std::any_of(tree.followReferrals.begin(), tree.followReferrals.end(),
                     [&](const std::string& entry) {
                       std::string pattern;
                       int allowed = 0;
                       // An entry that cannot be split allows nothing. Without a port,
                       // "*.corp.example" allows ldaps on 636 but not on 3269. The "*" also spans
                       // dots, so "a.b.corp.example" matches, while "corp.example" itself does
                       // not.
                       return SplitFollowEntry(entry, pattern, allowed) &&
                              (allowed == 0 ? DefaultPort(scheme) : allowed) == port &&
                              fnmatch(pattern.c_str(), wanted.c_str(), FNM_CASEFOLD) == 0;
                     });
}

}  // namespace qm
