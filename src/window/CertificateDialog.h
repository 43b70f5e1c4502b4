// A server's certificate shown for the user to judge: subject, issuer, validity, the names it is
// for and its SHA-256 fingerprint, with "Trust this certificate" and "Cancel". A certificate for another host than the
// tree's is shown as such, and not offered for trust. A certificate trusted here is pinned: it
// vouches for itself alone, and the view says so.
#pragma once

#include <QDialog>
#include <string>

#include "LdapCertificate.h"

class QLabel;
class QPushButton;

namespace qm {

class CertificateDialog : public QDialog {
  Q_OBJECT
 public:
  CertificateDialog(const std::string& tree, const ServerCertificate& cert,
                    QWidget* parent = nullptr);

  QLabel* Details;
  QLabel* Verdict;
  QLabel* WhatIsTrusted;  // the one sentence on what Trust would trust; hidden when not offered
  QLabel* Problem;        // why the check failed, in the TLS library's words, behind Details
  QPushButton* ShowDetails;
  QPushButton* Trust;  // null when the certificate is not for the tree's host
};

// Shows the certificate modally; true when the user chose to trust it.
bool RunCertificateDialog(QWidget* parent, const std::string& tree, const ServerCertificate& cert);

}  // namespace qm
