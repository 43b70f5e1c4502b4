// Why a secure connection failed. libldap reports only that the TLS handshake failed; a second
// connection that does not check the certificate fetches it, and GnuTLS says what is wrong with
// it: the host name it does not name, or why it is not trusted.
#pragma once

#include <string>

#include "ClientConfig.h"
#include "ClientStatus.h"

namespace qm {

struct TlsDiagnosis {
  DirStatus status = kErrTls;  // kErrHostMismatch, kErrCertUntrusted, or kErrTls when unclear
  std::string reason;          // GnuTLS's words, or empty
};

// Looks at the certificate of the tree's server, over StartTLS when the tree uses it.
TlsDiagnosis DiagnoseTls(const TreeConfig& config);

}  // namespace qm
