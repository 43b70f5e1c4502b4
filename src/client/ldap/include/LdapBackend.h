// The LDAP backend: one tree served by an LDAP v3 server through libldap.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ClientConfig.h"
#include "Credentials.h"
#include "TreeBackend.h"

namespace qm {

// Creates the backend for an LDAP tree of the configuration; it connects lazily, at the first
// switch of a context to the tree. Fails with a message ("file:line: ...") when the tree's
// settings cannot work.
DirStatus MakeLdapBackend(const TreeConfig& tree, std::unique_ptr<TreeBackend>& out,
                          std::string& error);

// What trying a tree's settings came to, as a tree switch would say it.
struct ConnectionCheck {
  DirStatus status = kOk;
  std::string message;                      // on failure: the cause, as a tree switch gives it
  std::string whoAmI;                       // on success: the login as the server names it
  std::vector<std::string> namingContexts;  // on success: the server's, as LDAP DNs
};

// Connects and logs in as `tree` says (a simple bind with `password` when it is given, else as
// the tree's password source says), then reads who-am-I and the server's naming contexts.
ConnectionCheck CheckLdapConnection(const TreeConfig& tree, Secret password);

// A server's certificate, for the user to judge.
struct ServerCertificate {
  std::string subject, issuer;
  std::string notBefore, notAfter;  // UTC, "YYYY-MM-DD HH:MM:SS"
  std::string sha256;               // fingerprint, hex pairs joined by ":"
  std::string pem;                  // the certificate itself
  std::string host;                 // the host of the tree's URL
  bool namesHost = false;           // the certificate is for that host
  bool trusted = false;             // the tree's CA file (or the system's CAs) vouch for it
  std::string problem;              // why it is not trusted, in GnuTLS's words
};

// Fetches the certificate the tree's server presents, over a connection that checks nothing and
// sends nothing but the TLS handshake (and StartTLS where the tree uses it): no login, no client
// certificate. Fails with a message when there is none to fetch.
DirStatus FetchServerCertificate(const TreeConfig& tree, ServerCertificate& out,
                                 std::string& error);

}  // namespace qm
