// LDAP result codes as the client's statuses.
#include "LdapErrors.h"

#include <ldap.h>

namespace qm {

// Folds LDAP result codes into the statuses callers act on, several codes to one where they are
// handled alike, with kErrServer for any code that has no case of its own.
DirStatus MapLdapError(int rc) {
  switch (rc) {
    case LDAP_SUCCESS:
      return kOk;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
      return kErrServerDown;
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED:
      return kErrTimeout;
    case LDAP_USER_CANCELLED:
      return kErrCancelled;
    case LDAP_REFERRAL:
      return kErrReferral;
    case LDAP_NO_SUCH_OBJECT:
      return kErrNoSuchEntry;
    case LDAP_SIZELIMIT_EXCEEDED:
      return kErrSizeLimit;
    case LDAP_ADMINLIMIT_EXCEEDED:
      return kErrAdminLimit;
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_AUTH_METHOD_NOT_SUPPORTED:
      return kErrAuthFailed;
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_CONFIDENTIALITY_REQUIRED:
      return kErrTlsRequired;
    case LDAP_INSUFFICIENT_ACCESS:
      return kErrAccessDenied;
    case LDAP_INVALID_DN_SYNTAX:
      return kErrBadName;
    case LDAP_NO_MEMORY:
      return kErrNoMemory;
    case kLdapTooLarge:
      return kErrTooLarge;
    default:
      return kErrServer;
  }
}

// Judges the raw code because the status is too coarse: LDAP_TIMEOUT and LDAP_TIMELIMIT_EXCEEDED
// both map to kErrTimeout, but the second is an answer the server sent, so its connection still
// works.
bool Broken(int rc) {
  return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT ||
         rc == LDAP_USER_CANCELLED;
}

}  // namespace qm
