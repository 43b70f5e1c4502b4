// Fetching the server's certificate without checking it, and checking it with GnuTLS the way
// libldap would have.
#include "LdapTls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ldap.h>

#include <memory>

#include "LdapConnect.h"
#include "LdapOwners.h"
#include "LdapSearch.h"

namespace qm {

namespace {

struct CertOwner {
  gnutls_x509_crt_t crt = nullptr;
  ~CertOwner() {
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  }
};

struct TrustOwner {
  gnutls_x509_trust_list_t list = nullptr;
  ~TrustOwner() {
    if (list != nullptr) gnutls_x509_trust_list_deinit(list, 1);
  }
};

// The host part of an ldap:// or ldaps:// URL.
std::string HostOf(const std::string& url) {
  UrlOwner desc;
  if (ldap_url_parse(url.c_str(), desc.out()) != LDAP_URL_SUCCESS || !desc) return {};
  return desc.get()->lud_host != nullptr ? desc.get()->lud_host : "";
}

// The DER of the server's certificate, taken over a connection that checks nothing and presents
// no certificate of the user's.
bool FetchCertificate(const TreeConfig& config, std::string& der) {
  HandleOwner conn;
  std::string error;
  if (MakeHandle(config, HandlePurpose::kDiagnosis, conn, error) != LDAP_SUCCESS) return false;
  if (config.startTls) {
    if (ldap_start_tls_s(conn.get(), nullptr, nullptr) != LDAP_SUCCESS) return false;
  } else {
    // Any operation opens the connection; nothing is sent that needs a login.
    struct timeval timeout = {config.timeoutSeconds, 0};
    MessageOwner res;
    ldap_search_ext_s(conn.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)",
                      const_cast<char**>(kNoAttrs), 0, nullptr, nullptr, &timeout, 1, res.out());
  }
  struct berval cert {};
  if (ldap_get_option(conn.get(), LDAP_OPT_X_TLS_PEERCERT, &cert) != LDAP_OPT_SUCCESS ||
      cert.bv_val == nullptr) {
    return false;
  }
  der.assign(cert.bv_val, cert.bv_len);
  ber_memfree(cert.bv_val);
  return true;
}

}  // namespace

TlsDiagnosis DiagnoseTls(const TreeConfig& config) {
  TlsDiagnosis out;
  std::string der;
  if (!FetchCertificate(config, der)) return out;
  CertOwner cert;
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(der.data()),
                      static_cast<unsigned>(der.size())};
  if (gnutls_x509_crt_init(&cert.crt) < 0 ||
      gnutls_x509_crt_import(cert.crt, &data, GNUTLS_X509_FMT_DER) < 0) {
    return out;
  }
  std::string host = HostOf(config.source);
  if (!host.empty() && gnutls_x509_crt_check_hostname(cert.crt, host.c_str()) == 0) {
    out.status = kErrHostMismatch;
    out.reason = "the certificate is not for " + host;
    return out;
  }
  TrustOwner trust;
  if (gnutls_x509_trust_list_init(&trust.list, 0) < 0) return out;
  if (!config.caFile.empty()) {
    gnutls_x509_trust_list_add_trust_file(trust.list, config.caFile.c_str(), nullptr,
                                          GNUTLS_X509_FMT_PEM, 0, 0);
  } else {
    gnutls_x509_trust_list_add_system_trust(trust.list, 0, 0);
  }
  unsigned verdict = 0;
  if (gnutls_x509_trust_list_verify_crt(trust.list, &cert.crt, 1, 0, &verdict, nullptr) < 0) {
    return out;
  }
  if (verdict == 0) return out;  // trusted after all: the fault lies elsewhere
  gnutls_datum_t text{};
  out.status = kErrCertUntrusted;
  if (gnutls_certificate_verification_status_print(verdict, GNUTLS_CRT_X509, &text, 0) >= 0) {
    out.reason.assign(reinterpret_cast<char*>(text.data), text.size);
    gnutls_free(text.data);
  }
  return out;
}

}  // namespace qm
