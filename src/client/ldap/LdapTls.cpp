// Fetching the server's certificate without checking it, and checking it with GnuTLS the way
// libldap would have.
#include "LdapTls.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ldap.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>

#include "DirNames.h"
#include "LdapCertificate.h"
#include "LdapConnect.h"
#include "LdapOwners.h"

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
// no certificate of the user's. It blocks, so it runs beside a wait; `opening` holds the handle
// while it opens, so that a wait that gives up can end its connection (EndConnecting): libldap
// bounds the connect, not a handshake a server never finishes.
bool FetchCertificate(const TreeConfig& config, std::string& der, std::atomic<LDAP*>& opening) {
  HandleOwner conn;
  std::string error;
  if (MakeHandle(config, HandlePurpose::kDiagnosis, conn, error) != LDAP_SUCCESS) return false;
  // Opening the connection is the handshake: nothing more is sent (but StartTLS where the tree
  // uses it), and nothing the server would answer is read. The handle is thrown away after, so
  // it needs no search loop.
  LDAP* before = opening.exchange(conn.get());
  bool opened = config.startTls ? ldap_start_tls_s(conn.get(), nullptr, nullptr) == LDAP_SUCCESS
                                : ldap_connect(conn.get()) == LDAP_SUCCESS;
  opening.store(before);
  ForgetSocket(conn.get());
  if (!opened) return false;
  struct berval cert {};
  if (ldap_get_option(conn.get(), LDAP_OPT_X_TLS_PEERCERT, &cert) != LDAP_OPT_SUCCESS ||
      cert.bv_val == nullptr) {
    return false;
  }
  der.assign(cert.bv_val, cert.bv_len);
  ber_memfree(cert.bv_val);
  return true;
}

// Hex pairs joined by ":", as the certificate view shows them and pin_sha256 holds them.
std::string Sha256(gnutls_x509_crt_t crt) {
  unsigned char digest[32];
  size_t size = sizeof digest;
  if (gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest, &size) < 0) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i != 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool Pinned(const TreeConfig& config, const std::string& sha256) {
  return std::find(config.pins.begin(), config.pins.end(), sha256) != config.pins.end();
}

// The fingerprint of the pinned certificate of the tree's CA file that issued `crt`, when `crt`
// is not pinned itself; empty otherwise. GnuTLS took the pinned one for a CA, as its
// basicConstraints may say, but the user trusted it as one server's own certificate.
std::string PinnedIssuer(const TreeConfig& config, gnutls_x509_crt_t crt) {
  if (config.pins.empty() || config.caFile.empty() || Pinned(config, Sha256(crt))) return {};
  gnutls_datum_t file{};
  if (gnutls_load_file(config.caFile.c_str(), &file) < 0) return {};
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  int rc = gnutls_x509_crt_list_import2(&list, &count, &file, GNUTLS_X509_FMT_PEM, 0);
  gnutls_free(file.data);
  if (rc < 0) return {};
  std::string issuer;
  for (unsigned i = 0; i < count; ++i) {
    std::string sha256 = Sha256(list[i]);
    if (issuer.empty() && Pinned(config, sha256) && gnutls_x509_crt_check_issuer(crt, list[i])) {
      issuer = sha256;
    }
    gnutls_x509_crt_deinit(list[i]);
  }
  gnutls_free(list);
  return issuer;
}

std::string Datum(int (*get)(gnutls_x509_crt_t, gnutls_datum_t*), gnutls_x509_crt_t crt) {
  gnutls_datum_t text{};
  if (get(crt, &text) < 0) return {};
  std::string out(reinterpret_cast<char*>(text.data), text.size);
  gnutls_free(text.data);
  return out;
}

std::string Utc(time_t at) {
  if (at == static_cast<time_t>(-1)) return "unknown";
  struct tm parts {};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// The names a certificate is for: its DNS and IP subject alternative names, an address written
// as text.
void ReadNames(gnutls_x509_crt_t crt, ServerCertificate& out) {
  for (unsigned i = 0;; ++i) {
    char name[512];
    size_t size = sizeof name;
    unsigned type = 0;
    int got = gnutls_x509_crt_get_subject_alt_name2(crt, i, name, &size, &type, nullptr);
    if (got == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (got == GNUTLS_E_SHORT_MEMORY_BUFFER) continue;  // no name of ours is that long
    if (got < 0) break;
    if (type == GNUTLS_SAN_DNSNAME) {
      out.dnsNames.emplace_back(name, strnlen(name, size));
    } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(size == 4 ? AF_INET : AF_INET6, name, text, sizeof text) != nullptr) {
        out.ipAddresses.emplace_back(text);
      }
    }
  }
}

// Whether the tree's CA file, or the system's CAs, vouch for the certificate; `problem` says why
// not.
bool Trusted(const TreeConfig& config, gnutls_x509_crt_t crt, std::string& problem) {
  TrustOwner trust;
  if (gnutls_x509_trust_list_init(&trust.list, 0) < 0) return false;
  if (!config.caFile.empty()) {
    gnutls_x509_trust_list_add_trust_file(trust.list, config.caFile.c_str(), nullptr,
                                          GNUTLS_X509_FMT_PEM, 0, 0);
  } else {
    gnutls_x509_trust_list_add_system_trust(trust.list, 0, 0);
  }
  unsigned verdict = 0;
  if (gnutls_x509_trust_list_verify_crt(trust.list, &crt, 1, 0, &verdict, nullptr) < 0) {
    problem = "it could not be checked";
    return false;
  }
  if (verdict == 0) {
    if (PinnedIssuer(config, crt).empty()) return true;
    problem = "it was issued by a certificate this tree trusts as itself alone";
    return false;
  }
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(verdict, GNUTLS_CRT_X509, &text, 0) >= 0) {
    problem.assign(reinterpret_cast<char*>(text.data), text.size);
    gnutls_free(text.data);
    while (!problem.empty() && (problem.back() == ' ' || problem.back() == '\n')) {
      problem.pop_back();
    }
  }
  return false;
}

}  // namespace

DirStatus FetchServerCertificate(const TreeConfig& config, const Waits& waits,
                                 ServerCertificate& out, std::string& error) {
  out = ServerCertificate{};
  InitLdapLibrary();
  if (!StartsWithNoCase(config.source, "ldaps://") && !config.startTls) {
    error = config.source + " uses no TLS, so it shows no certificate";
    return kErrTls;
  }
  struct Fetch {
    TreeConfig config;
    std::atomic<LDAP*> opening{nullptr};
    std::string der;
    bool fetched = false;
  };
  auto fetch = std::make_shared<Fetch>();
  fetch->config = config;
  WaitEnd end = WaitEnd::kDone;
  {
    // Joined before the function returns: a wait that gave up has ended the connection first.
    BesideWork beside;
    end = beside.Run(
        waits, [fetch] { fetch->fetched = FetchCertificate(fetch->config, fetch->der, fetch->opening); },
        [fetch] {
          if (LDAP* ld = fetch->opening.load()) EndConnecting(ld);
        },
        Deadline::InSeconds(2 * config.timeoutSeconds + 1));
  }
  if (end == WaitEnd::kStopped) {
    error = "cancelled";
    return waits.Settled(kErrCancelled);
  }
  if (end == WaitEnd::kTimedOut) {
    error = config.source + " did not finish the TLS handshake within the time-out";
    return kErrTimeout;
  }
  std::string der = std::move(fetch->der);
  if (!fetch->fetched) {
    error = "the server's certificate could not be fetched from " + config.source;
    return kErrTls;
  }
  CertOwner cert;
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(der.data()),
                      static_cast<unsigned>(der.size())};
  if (gnutls_x509_crt_init(&cert.crt) < 0 ||
      gnutls_x509_crt_import(cert.crt, &data, GNUTLS_X509_FMT_DER) < 0) {
    error = "the server's certificate cannot be read";
    return kErrTls;
  }
  out.subject = Datum(gnutls_x509_crt_get_dn2, cert.crt);
  out.issuer = Datum(gnutls_x509_crt_get_issuer_dn2, cert.crt);
  out.notBefore = Utc(gnutls_x509_crt_get_activation_time(cert.crt));
  out.notAfter = Utc(gnutls_x509_crt_get_expiration_time(cert.crt));
  out.sha256 = Sha256(cert.crt);
  gnutls_datum_t pem{};
  if (gnutls_x509_crt_export2(cert.crt, GNUTLS_X509_FMT_PEM, &pem) >= 0) {
    out.pem.assign(reinterpret_cast<char*>(pem.data), pem.size);
    gnutls_free(pem.data);
  }
  ReadNames(cert.crt, out);
  unsigned critical = 0;
  out.isCa = gnutls_x509_crt_get_ca_status(cert.crt, &critical) > 0;
  out.host = HostOf(config.source);
  out.namesHost =
      !out.host.empty() && gnutls_x509_crt_check_hostname(cert.crt, out.host.c_str()) != 0;
  out.trusted = Trusted(config, cert.crt, out.problem);
  return kOk;
}

TlsDiagnosis DiagnoseTls(const TreeConfig& config, std::atomic<LDAP*>& opening) {
  TlsDiagnosis out;
  std::string der;
  if (!FetchCertificate(config, der, opening)) return out;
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
  std::string problem;
  if (Trusted(config, cert.crt, problem)) return out;  // trusted after all: the fault lies elsewhere
  if (problem == "it could not be checked") return out;
  out.status = kErrCertUntrusted;
  out.reason = problem;
  return out;
}

DirStatus CheckPins(LDAP* ld, const TreeConfig& config, std::string& why) {
  if (config.pins.empty()) return kOk;
  struct berval der {};
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &der) != LDAP_OPT_SUCCESS ||
      der.bv_val == nullptr) {
    return kOk;  // no TLS, so no certificate to judge
  }
  CertOwner cert;
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(der.bv_val),
                      static_cast<unsigned>(der.bv_len)};
  bool read = gnutls_x509_crt_init(&cert.crt) >= 0 &&
              gnutls_x509_crt_import(cert.crt, &data, GNUTLS_X509_FMT_DER) >= 0;
  ber_memfree(der.bv_val);
  if (!read) {
    why = "the server's certificate cannot be read";
    return kErrCertUntrusted;
  }
  if (std::string issuer = PinnedIssuer(config, cert.crt); !issuer.empty()) {
    why = "the server's certificate is not trusted: it was issued by the certificate this tree "
          "trusts as itself alone (SHA-256 " +
          issuer + "), which vouches for no other";
    return kErrCertUntrusted;
  }
  return kOk;
}

bool HostCheckedHere(const TreeConfig& config) {
  // Only a session that is to be secured has a certificate to check: a plain one by localhost
  // (a tree that allows it) shows none, and must not be refused for that.
  bool secured = config.startTls || StartsWithNoCase(config.source, "ldaps://");
  return secured && EqualsNoCase(HostOf(config.source), "localhost");
}

DirStatus CheckPeer(LDAP* ld, const TreeConfig& config, std::string& why) {
  if (!HostCheckedHere(config)) return kOk;
  struct berval der {};
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &der) != LDAP_OPT_SUCCESS ||
      der.bv_val == nullptr) {
    // A TLS session always has one: none means no TLS, which the tree asked for.
    why = "the server showed no certificate";
    return kErrCertUntrusted;
  }
  CertOwner cert;
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(der.bv_val),
                      static_cast<unsigned>(der.bv_len)};
  bool read = gnutls_x509_crt_init(&cert.crt) >= 0 &&
              gnutls_x509_crt_import(cert.crt, &data, GNUTLS_X509_FMT_DER) >= 0;
  ber_memfree(der.bv_val);
  if (!read) {
    why = "the server's certificate cannot be read";
    return kErrCertUntrusted;
  }
  std::string host = HostOf(config.source);
  if (gnutls_x509_crt_check_hostname(cert.crt, host.c_str()) == 0) {
    why = "the server's certificate does not name the host in " + config.source +
          " (the certificate is not for " + host + ")";
    return kErrHostMismatch;
  }
  if (std::string problem; !Trusted(config, cert.crt, problem)) {
    why = "the server's certificate is not trusted: " + problem;
    return kErrCertUntrusted;
  }
  return kOk;
}

}  // namespace qm
