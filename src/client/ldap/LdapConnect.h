// The one way the backend makes an LDAP handle, for its connections and for the TLS diagnosis
// alike. Everything safety needs is set here, per handle, after libldap has read ldap.conf,
// ldaprc, .ldaprc and the LDAPTLS_* variables, so that none of them can lower it: certificates
// are checked (against the tree's ca_file, else the system's trusted CAs), TLS 1.2 at least asked
// for, a TLS context of the handle's own, a bound on the size of one incoming message, the
// time-outs, and for a Kerberos login the service principal's host and the SASL security layer.
#pragma once

#include <ldap.h>

#include <chrono>
#include <optional>
#include <string>

#include "ClientConfig.h"
#include "LdapOwners.h"

namespace qm {

// Far above any real entry; a message that claims more ends the connection instead of making the
// process grow to what a broken or hostile server says.
inline constexpr ber_len_t kMaxIncomingMessage = 16 * 1024 * 1024;

enum class HandlePurpose {
  kSession,    // the tree's connections: the certificate must be trusted and name the host
  kDiagnosis,  // fetches a certificate that failed, to say why: checks nothing, presents none
};

// Prepares libldap and Cyrus SASL for the process, once, on the calling thread (the
// backend's makers call it): their first use initialises process-wide state that must not be made
// on a thread beside a wait, and that a thread must not be using while the process exits.
void InitLdapLibrary();

// A handle for the tree's URL (nothing is sent yet). Returns an LDAP result code; on failure
// `error` says what could not be set.
int MakeHandle(const TreeConfig& config, HandlePurpose purpose, HandleOwner& out,
               std::string& error);

// Whether the handle's TLS session (if any) runs a protocol older than TLS 1.2: libldap's GnuTLS
// code does not apply the minimum itself, so the client looks before anything is sent on it.
// `version` receives the protocol's name.
bool OldTls(LDAP* ld, std::string& version);

// Ends the connection of a handle another thread is opening (connecting, shaking hands, logging
// in), so that its blocking call returns: for a wait that gave up on a silent server.
void EndConnecting(LDAP* ld);
// Whether the handle's connection was made (TCP, before any TLS): a TLS failure after it is a
// failed handshake, not a server out of reach.
bool WasConnected(LDAP* ld);
// When it connected, if it did: a TLS handshake starts there.
std::optional<std::chrono::steady_clock::time_point> ConnectedAt(LDAP* ld);
// Ends the watch of a handle's socket; call it once the handle is opened or given up.
void ForgetSocket(LDAP* ld);

// Whether connections to this tree are protected by their transport: TLS (ldaps://, StartTLS)
// or the local socket.
bool TransportProtected(const TreeConfig& config);
// Whether a password may go over a connection to this tree: a protected transport, or the tree's
// own consent.
bool ProtectsPasswords(const TreeConfig& config);

// The system's bundle of trusted CAs, where this system keeps one; empty when none was found.
const std::string& SystemCaBundle();

}  // namespace qm
