// How the configuration's values are read and checked: yes/no, whole numbers, bind identities,
// SHA-256 fingerprints, ports, word lists, file names relative to the configuration, and the
// entries of follow_referrals. For the configuration's parser; what the rest of the client needs of
// a URL (SourceUrls, UrlHost, UrlPort, MayFollowTo) is declared in ClientConfig.h.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm {

// A simple bind's identity: an LDAP DN, or as Active Directory also takes it, a user principal
// name (user@domain) or a down-level name (DOMAIN\\user).
bool ValidBindIdentity(std::string_view id);
// yes/no, true/false, 1/0, on/off, in any case.
bool ParseBool(std::string_view v, bool& out);
// `file` as the configuration at `baseDir` names it: relative to that folder unless absolute.
std::string ResolvePath(const std::string& baseDir, std::string_view file);
bool IsLdapUrl(std::string_view value);
// Words separated by blanks, tabs or commas.
std::vector<std::string> Words(std::string_view text);
// A SHA-256 fingerprint as the certificate view shows it: 32 hex pairs joined by ":"; upper case.
bool ParseFingerprint(std::string_view text, std::string& out);
// 389 for ldap, 636 for ldaps, 0 for any other scheme.
int DefaultPort(std::string_view scheme);
// A port of 1 to 65535, written out in full.
bool ParsePort(std::string_view text, int& port);
// A follow_referrals entry: its host pattern and its port (0: the reference's scheme's). An IPv6
// address with a port stands in brackets; without brackets, two colons or more make an address.
bool SplitFollowEntry(std::string_view entry, std::string& host, int& port);

// Decimal digits only, within [lo, hi].
template <typename T>
bool ParseWhole(std::string_view value, T lo, T hi, T& out) {
  T parsed{};
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || end != value.data() + value.size() || parsed < lo || parsed > hi) {
    return false;
  }
  out = parsed;
  return true;
}

}  // namespace qm
