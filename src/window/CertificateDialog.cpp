// The certificate's facts as a form; the verdict in words the user can act on.
#include "CertificateDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Controls.h"

namespace qm {

namespace {

// Escaped because the labels below show rich text: a subject that holds <b> must appear as those
// characters and not change the layout.
QString Text(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toHtmlEscaped();
}

}  // namespace

// Trust stays null unless the certificate may be accepted here, and RunCertificateDialog relies on
// that when it reads the result.
CertificateDialog::CertificateDialog(const std::string& tree, const ServerCertificate& cert,
                                     QWidget* parent)
    : QDialog(parent), Trust(nullptr) {
  setWindowTitle(QStringLiteral("Server certificate for %1").arg(Text(tree)));
  setFont(WindowFont());
  auto* layout = new QVBoxLayout(this);
  // All five values go in through one arg call, which replaces the markers in a single pass. With
  // chained calls, a subject containing %2 would have the issuer put into it.
  Details = new QLabel(
      QStringLiteral("<table>"
                     "<tr><td><b>Subject:</b></td><td>%1</td></tr>"
                     "<tr><td><b>Issuer:</b></td><td>%2</td></tr>"
                     "<tr><td><b>Valid from:</b></td><td>%3 UTC</td></tr>"
                     "<tr><td><b>Valid until:</b></td><td>%4 UTC</td></tr>"
                     "<tr><td><b>SHA-256:</b></td><td><tt>%5</tt></td></tr>"
                     "</table>")
          .arg(Text(cert.subject), Text(cert.issuer), Text(cert.notBefore), Text(cert.notAfter),
               Text(cert.sha256)));
  Details->setTextFormat(Qt::RichText);  // a table whose outside parts are escaped above
  Details->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Details->setWordWrap(true);
  layout->addWidget(Details);

  QString verdict;
  // The host is tested before trust: a certificate that a CA vouches for but that names another
  // host still gets this verdict, and no button to accept it.
  if (!cert.namesHost) {
    verdict = QStringLiteral("This certificate is for another host, not for %1. Trusting it "
                             "would let that other host stand in for your server: it cannot be "
                             "trusted for this tree. Check the server's name in the tree's "
                             "settings.")
                  .arg(Text(cert.host));
  } else if (cert.trusted) {
    verdict = QStringLiteral("The tree's CA file (or the system) already trusts this certificate.");
  } else {
    verdict = QStringLiteral("This certificate is not trusted (%1). Trust it only if its "
                             "fingerprint is the one your server's administrator gives you. "
                             "Trusting it trusts this certificate alone, pinned by its SHA-256 "
                             "fingerprint: not any certificate it signs, even where it says it "
                             "is a CA.")
                  .arg(Text(cert.problem));
  }
  Verdict = new QLabel(verdict);
  Verdict->setTextFormat(Qt::RichText);  // its outside parts are escaped above
  Verdict->setWordWrap(true);
  layout->addWidget(Verdict);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  // The same two conditions as the last verdict above. If one changes, the other must follow, or
  // the text and the button disagree.
  if (cert.namesHost && !cert.trusted) {
    Trust = buttons->addButton(QStringLiteral("&Trust this certificate"),
                               QDialogButtonBox::AcceptRole);
  }
  // Nothing is trusted by a key pressed by chance.
  buttons->button(QDialogButtonBox::Cancel)->setDefault(true);
  // Default and focus are both needed: Enter presses the default button, the space bar the one
  // with the focus.
  buttons->button(QDialogButtonBox::Cancel)->setFocus();
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setMinimumWidth(560);
}

bool RunCertificateDialog(QWidget* parent, const std::string& tree, const ServerCertificate& cert) {
  CertificateDialog dialog(tree, cert, parent);
  // Only the button with the accept role leads to Accepted. The test of Trust keeps the answer
  // false where that button was not offered, however the dialog was closed.
  return dialog.exec() == QDialog::Accepted && dialog.Trust != nullptr;
}

}  // namespace qm
