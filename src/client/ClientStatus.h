// Status codes of the directory client. Every call returns a 32-bit status: 0 is success, each
// failure kind has its own negative code below. -1 is never used by the client, because the object
// iterator above it reserves -1 for "no more entries".
#pragma once

#include <cstdint>

namespace qm {

using DirStatus = int32_t;

#define QM_STATUS_LIST(X)                                                                     \
  X(kOk, 0, "success")                                                                        \
  X(kErrNotInitialized, -301, "the directory client has not been initialised")                \
  X(kErrBadConfig, -302, "the client configuration cannot be read")                           \
  X(kErrBadLdif, -303, "an LDIF file of the configuration cannot be read")                    \
  X(kErrNoMoreConnections, -304, "no further connection")                                     \
  X(kErrNoPrimary, -305, "there is no primary connection")                                    \
  X(kErrBadConnRef, -306, "unknown connection reference")                                     \
  X(kErrBadInfoItem, -307, "unknown connection information item")                             \
  X(kErrBadContext, -308, "unknown or freed context handle")                                  \
  X(kErrBadKey, -309, "unknown context key")                                                  \
  X(kErrBadBuffer, -310, "unknown or freed result buffer")                                    \
  X(kErrBadIteration, -311, "unknown or finished iteration handle")                           \
  X(kErrNoTree, -312, "the context names no directory tree")                                  \
  X(kErrUnknownTree, -313, "no connection reaches that directory tree")                       \
  X(kErrBadName, -314, "malformed directory name")                                            \
  X(kErrNoSuchEntry, -315, "no entry of that name")                                           \
  X(kErrNoMoreEntries, -316, "the result buffer holds no further entry")                      \
  X(kErrBadArgument, -317, "invalid argument")                                                \
  X(kErrNotAuthenticated, -318, "no user is authenticated in this tree")                      \
  X(kErrServerDown, -319, "the directory server cannot be reached")                           \
  X(kErrTimeout, -320, "the directory server did not answer in time")                         \
  X(kErrAuthFailed, -321, "the directory server refused the login")                           \
  X(kErrSizeLimit, -322, "the server's size limit cut the result")                            \
  X(kErrAdminLimit, -323, "an administrative limit of the server cut the result")             \
  X(kErrTls, -324, "the secure connection could not be established")                          \
  X(kErrInsecurePasswordFile, -325, "the password file can be read by others than its owner") \
  X(kErrPasswordFile, -326, "the password file cannot be read")                               \
  X(kErrServer, -327, "the directory server reported an error")                               \
  X(kErrNoMemory, -328, "out of memory or handles")                                           \
  X(kErrAccessDenied, -329, "the directory server denied access")                             \
  X(kErrNotSupported, -330, "the operation is not supported by this directory")               \
  X(kErrCancelled, -331, "the operation was cancelled")                                       \
  X(kErrNameTooLong, -332, "the name does not fit in 255 characters")                          \
  X(kErrTlsRequired, -333, "the server requires TLS (an encrypted connection) for this login") \
  X(kErrCertUntrusted, -334, "the server's certificate is not trusted")                       \
  X(kErrHostMismatch, -335, "the server's certificate does not name the host connected to")     \
  X(kErrCleartextPassword, -336,                                                              \
    "refused: the login would send a password without TLS, unencrypted")                     \
  X(kErrReferral, -337,                                                                       \
    "part of it lies on another server, behind a reference that was not followed")            \
  X(kErrNoTicket, -338, "no valid Kerberos ticket for this login: run kinit")                 \
  X(kErrKerberos, -339, "the Kerberos login failed")                                          \
  X(kErrReferralLoop, -340,                                                                   \
    "a reference leads back where the search has been, or through more than 8 servers")       \
  X(kErrDeadline, -341, "deadline reached")                                                   \
  X(kErrTooLarge, -342,                                                                       \
    "the server sent more than the client keeps for one operation (max_containers)")          \
  X(kErrLoginCancelled, -343, "the login was cancelled at the password prompt")

enum : DirStatus {
#define QM_STATUS_ENUM(name, code, text) name = code,
  QM_STATUS_LIST(QM_STATUS_ENUM)
#undef QM_STATUS_ENUM
};

// A short English text for a status; "unknown status" for codes not listed above. The text has
// static storage duration.
const char* StatusText(DirStatus status);

}  // namespace qm
