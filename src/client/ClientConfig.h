// The client configuration: which trees the workstation reaches and through which connections, in
// scan order. An INI file; a ";" or "#" at the start of a line or after a blank or tab starts a
// comment that runs to the end of the line, so no value holds one there.
//
//   [tree ACME]                  ; one section per tree, named without the "_" fill
//   source = acme.ldif           ; an LDIF file (relative to this file) or an ldap://, ldaps://
//                                ; or ldapi:// URL
//   default_context = o=Acme     ; dotted; optional
//   user = cn=Admin.o=Acme       ; LDIF trees only: the logged-in user
//
//   [tree CORP]
//   source = ldap://ldap.example.com ldap://ldap2.example.com   ; replicas, tried in order
//   follow_referrals = *.example.com ldap3.example.com:3389   ; where a reference may lead the
//                                ; login: hosts (at the URL scheme's port) or host:port; default:
//                                ; the scheme, host and port of a source URL
//   base = dc=example,dc=com     ; LDAP only: list this base at the root, not the naming contexts
//   bind_dn = cn=reader,dc=example,dc=com
//   password_file = reader.pw    ; readable by its owner alone; without it (and without
//                                ; password = keyring) the password is asked for at the login
//   password = keyring           ; the password from the desktop keyring, under tree and login
//   starttls = yes               ; not with ldaps://
//   ca_file = ca.pem
//   pin_sha256 = 3A:...:C0       ; certificates in ca_file trusted as themselves alone, by their
//                                ; SHA-256 fingerprints: what they sign is not trusted
//   allow_cleartext_password = no   ; yes lets a simple bind go over plain ldap:// (lab servers)
//   timeout = 10                 ; seconds, network and operations
//   deadline = 600               ; seconds one listing, count or report may take in all; 0: none
//   max_containers = 2000000     ; the most containers one count or report keeps (memory)
//   count.users = (&(objectClass=person)(uid=*))   ; a named count: the report counts, per
//                                ; container, the entries below it that match the filter
//   ; or instead of bind_dn and password_file, over ldapi:// or TLS: sasl = EXTERNAL
//   ; or with the user's Kerberos ticket (kinit): sasl = GSSAPI
//
//   [connection]                 ; one section per connection, in scan order
//   tree = ACME____________________________   ; as the client reports it
//   server = FS1                 ; a label
//   primary = yes                ; at most one connection is primary
//
// Refused, with "file:line: what is wrong": a key given twice in a section, a key that does not
// apply to the tree's kind, a NUL byte, a tree name of "_" fill only or longer than the client can
// report, a default_context of "." or longer than a name can be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ClientStatus.h"
#include "SubtreeTally.h"

namespace qm {

// How a tree logs in to its LDAP server: decided once, from its keys, by the parser.
enum class LoginMethod {
  kAnonymous,     // no bind
  kSimple,        // bind_dn with the password from password_file
  kSaslExternal,  // the identity the transport proves (ldapi://, or a TLS client certificate)
  kSaslGssapi,    // the user's Kerberos ticket, from the credentials cache
};

// Where a simple bind's password comes from.
enum class PasswordSource {
  kPrompt,   // asked of the user at the login (the program's password prompt)
  kFile,     // password_file
  kKeyring,  // password = keyring: the desktop keyring, else asked
};

struct TreeConfig {
  std::string name;  // as in the section header
  std::string source;
  bool ldap = false;
  std::string defaultContext;
  std::string user;
  std::string base;
  std::string bindDn;
  std::string passwordFile;
  PasswordSource password = PasswordSource::kPrompt;
  std::string sasl;
  LoginMethod login = LoginMethod::kAnonymous;
  bool allowCleartextPassword = false;  // a simple bind may go over an unencrypted connection
  bool startTls = false;
  std::string caFile;
  // SHA-256 fingerprints (upper-case hex pairs joined by ":") of certificates trusted as
  // themselves alone: a server may present one of them, but not a certificate one of them signed.
  std::vector<std::string> pins;
  int timeoutSeconds = 10;
  // What one operation may take, whatever the server does: seconds in all (0: no deadline), and
  // containers kept (a server that makes up containers without end would otherwise take all
  // memory; a few hundred bytes each, so the default stays well under a gigabyte).
  int deadlineSeconds = 0;
  static constexpr uint32_t kDefaultMaxContainers = 2000000;
  uint32_t maxContainers = kDefaultMaxContainers;
  // Where references are followed to: host patterns ("*" and "?" match within a name), each at
  // the port of the reference's scheme, or with ":PORT" at that port (an IPv6 address in
  // brackets); empty: the scheme, host and port of one of the source URLs.
  std::vector<std::string> followReferrals;
  // Named counts (count.NAME = FILTER), in the order given; names are lower case (keys fold).
  std::vector<NamedCount> namedCounts;
  std::string file;  // where it was declared, for messages
  int line = 0;
};

struct ConnectionConfig {
  std::string tree;  // as reported, "_" fill included
  std::string server;
  bool primary = false;
  size_t treeIndex = 0;
  int line = 0;
};

struct ClientConfig {
  std::string path;      // the file it came from (or the built-in demo's name)
  bool builtIn = false;  // sources are then embedded files, not files on disk
  std::vector<TreeConfig> trees;
  std::vector<ConnectionConfig> connections;
};

// The URLs of an LDAP tree's source, in the order they are tried (replicas of one directory).
std::vector<std::string> SourceUrls(const TreeConfig& tree);
// The host of an LDAP URL, lower case, without brackets or port; empty for ldapi:// and for text
// that is no LDAP URL.
std::string UrlHost(std::string_view url);
// The port an ldap:// (389) or ldaps:// (636) URL names, or its scheme's; 0 for other text.
int UrlPort(std::string_view url);
// Whether a reference to `scheme`://`host`:`port` (0: the scheme's own port) may be followed with
// the tree's login: it matches one of the tree's follow_referrals entries, host and port, or,
// without any, has the scheme, host and port of one of its source URLs. Another port of an allowed
// host is another server, one that any user of that host may have opened.
bool MayFollowTo(const TreeConfig& tree, std::string_view scheme, std::string_view host, int port);

// A tree name without its trailing "_" fill, for matching.
std::string_view TrimTreeFill(std::string_view name);
// The tree of `config` that `name` names (letter case and "_" fill do not matter); null if none.
const TreeConfig* FindTree(const ClientConfig& config, std::string_view name);

// The longest deadline a tree or a run may have: a week. A deadline bounds a stuck operation; it
// is not a schedule.
inline constexpr int kMaxDeadlineSeconds = 7 * 24 * 3600;

// Parses `text`, read from `path`; relative file names are taken relative to `baseDir`. On failure
// returns kErrBadConfig and `error` holds "path:line: what is wrong".
DirStatus ParseClientConfig(std::string_view text, const std::string& path,
                            const std::string& baseDir, ClientConfig& out, std::string& error);

}  // namespace qm
