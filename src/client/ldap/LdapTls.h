// Why a secure connection failed. libldap reports only that the TLS handshake failed; a second
// connection that does not check the certificate fetches it, and GnuTLS says what is wrong with
// it: the host name it does not name, or why it is not trusted.
#pragma once

#include <ldap.h>

#include <atomic>
#include <string>

#include "ClientConfig.h"
#include "ClientStatus.h"

namespace qm {

struct TlsDiagnosis {
  DirStatus status = kErrTls;  // kErrHostMismatch, kErrCertUntrusted, or kErrTls when unclear
  std::string reason;          // GnuTLS's words, or empty
};

// Looks at the certificate of the tree's server, over StartTLS when the tree uses it. Blocks: for
// a thread beside a wait, whose `opening` it sets to its handle while that connects (and back
// after), so that the wait's interrupt ends that connection too.
TlsDiagnosis DiagnoseTls(const TreeConfig& config, std::atomic<LDAP*>& opening);

// After the handshake of `ld` (which checked the certificate against the tree's CA file): a
// certificate the tree pins (pin_sha256) vouches for itself alone, so a server certificate that
// one of them issued is refused, kErrCertUntrusted with `why`. kOk otherwise, and without TLS.
DirStatus CheckPins(LDAP* ld, const TreeConfig& config, std::string& why);

// Whether the tree's host is one libldap checks a certificate against under another name:
// "localhost", for which it checks the machine's own name instead. Such a session's handle leaves
// the check to CheckPeer.
bool HostCheckedHere(const TreeConfig& config);
// For a host checked here, after the handshake and before any login: the server's certificate is
// trusted by the tree's CA file (or the system's) and names the host as the URL gives it.
DirStatus CheckPeer(LDAP* ld, const TreeConfig& config, std::string& why);

}  // namespace qm
