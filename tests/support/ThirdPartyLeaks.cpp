// Linked into the LDAP test programs and the switch probe: what LeakSanitizer is not to report,
// because it is not this program's to free. The Kerberos credentials that Cyrus SASL's GSSAPI
// plugin acquires for a login inside TLS (where no SASL security layer is agreed) are not released
// when the connection closes; a login with a layer, over plain LDAP, releases them.
#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gss_acquire_cred_from\n";
}
#endif
