// Changing the user's client configuration file the way a person would: a tree's section is
// edited in place, so the file's comments, the order of its sections and keys and every other
// section stay as they were. The connection dialog saves through this; the parser
// (ClientConfig.h) reads the result.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ClientConfig.h"
#include "ClientStatus.h"

namespace qm {

// Keys of a tree's section with their new values; an empty value removes the key. Keys not
// listed keep their lines.
using SectionKeys = std::vector<std::pair<std::string, std::string>>;

// Whether `value` can stand in the file as it is: one line, nothing the parser would take for a
// comment, no blanks at its ends. `why` says what is wrong.
bool WritableValue(std::string_view value, std::string& why);

// `text` with the section [tree `tree`] set to `keys`: an existing key's line is rewritten in
// place (keeping a comment at its end), a removed key's line goes, a new key follows the section's
// last key. A missing section is appended, with a [connection] for the tree, primary when no
// connection of the file is. With `renameFrom` the section of that name (and its connections)
// takes the new name.
std::string SetTreeSection(std::string_view text, const std::string& tree, const SectionKeys& keys,
                           const std::string& renameFrom = {});
// `text` without the tree's section and the connections to it.
std::string RemoveTreeSection(std::string_view text, const std::string& tree);

// Reads the file at `path` (none yet: empty), applies `change`, checks that the result parses,
// and replaces the file with it in one step (a fresh file beside it, renamed over it), creating
// its folder; a new file is readable by its owner alone. A folder others can write to is refused. On failure `error` says why and the file is
// as it was.
DirStatus EditConfigFile(const std::string& path,
                         const std::function<std::string(std::string_view)>& change,
                         std::string& error);

// Makes the folder `dir` and its parents where missing, readable by their owner alone, and refuses
// it when others can write to it (it is not the user's or root's, or its group or others may
// write). `error` says "dir: what is wrong".
DirStatus PrivateFolder(const std::string& dir, std::string& error);

// Stores `pem` for tree `tree` in a file beside the configuration at `configPath`
// (trusted-TREE.pem, the name's bytes other than letters, digits and "-" as %XX, so no two trees
// share one), after the certificates of `caFile` (the tree's ca_file so far, or empty); `file`
// receives its path. Refused when another tree of that configuration names the file as its
// ca_file, or when others can write to the folder.
DirStatus StoreTrustedCertificate(const std::string& configPath, const std::string& tree,
                                  const std::string& caFile, const std::string& pem,
                                  std::string& file, std::string& error);
// The tree's pin_sha256 value with `sha256` added (once).
std::string PinsWith(const TreeConfig& tree, const std::string& sha256);

// Trusts a server's certificate for one tree, as the user chose to: stores `pem` in a file beside
// the configuration at `configPath` (trusted-TREE.pem), after the certificates the tree's ca_file
// named so far, names that file in the tree's ca_file, and pins the certificate by its SHA-256
// fingerprint `sha256`, so that it is trusted as itself and not for what it signs.
DirStatus TrustCertificate(const std::string& configPath, const TreeConfig& tree,
                           const std::string& pem, const std::string& sha256,
                           std::string& error);

}  // namespace qm
