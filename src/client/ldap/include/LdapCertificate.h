// The certificate an LDAP tree's server presents, fetched for the user to judge before trusting it
// (the connection dialog's certificate check).
#pragma once

#include <string>
#include <vector>

#include "ClientConfig.h"
#include "ClientStatus.h"
#include "WaitHook.h"

namespace qm {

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
  // The names it is for (subject alternative names): host names, and addresses as text.
  std::vector<std::string> dnsNames, ipAddresses;
  bool isCa = false;  // it says it may sign other certificates
};

// Fetches the certificate the tree's server presents, over a connection that checks nothing and
// sends nothing but the TLS handshake (and StartTLS where the tree uses it): no login, no client
// certificate. It runs beside a wait that pumps and watches `waits`: a stop ends it (kErrCancelled),
// and a server that does not finish the handshake ends it at about twice the tree's time-out
// (kErrTimeout). Fails with a message when there is none to fetch.
DirStatus FetchServerCertificate(const TreeConfig& tree, const Waits& waits, ServerCertificate& out,
                                 std::string& error);

}  // namespace qm
