// The certificate's facts as a form; the verdict in words the user can act on.
#include "CertificateDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Controls.h"

namespace qm {

namespace {

// Decodes UTF-8 and escapes markup for the rich text labels below: a subject holding "<b>" is
// shown as those three characters instead of turning the rest bold. The length is passed on, so a
// zero byte does not cut the text short.
QString Text(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toHtmlEscaped();
}

}  // namespace

CertificateDialog::CertificateDialog(const std::string& tree, const ServerCertificate& cert,
                                     QWidget* parent)
    : QDialog(parent), Trust(nullptr) {
  setWindowTitle(QStringLiteral("Server certificate for %1").arg(Text(tree)));
  setFont(WindowFont());
  auto* layout = new QVBoxLayout(this);
  QStringList names;
  // DNS names come first, then addresses, in one list; when both are empty the form says "none
  // listed".
  for (const std::string& name : cert.dnsNames) names << Text(name);
  for (const std::string& address : cert.ipAddresses) names << Text(address);
  // All six values go into a single arg call, which fills the places in one pass. With chained
  // calls, a "%2" inside a subject would be taken for a place to fill.
  Details = new QLabel(
      QStringLiteral("<table>"
                     "<tr><td><b>Subject:</b></td><td>%1</td></tr>"
                     "<tr><td><b>Issuer:</b></td><td>%2</td></tr>"
                     "<tr><td><b>Valid from:</b></td><td>%3 UTC</td></tr>"
                     "<tr><td><b>Valid until:</b></td><td>%4 UTC</td></tr>"
                     "<tr><td><b>For the names:</b></td><td>%5</td></tr>"
                     "<tr><td><b>SHA-256:</b></td><td><tt>%6</tt></td></tr>"
                     "</table>")
          .arg(Text(cert.subject), Text(cert.issuer), Text(cert.notBefore), Text(cert.notAfter),
               names.isEmpty() ? QStringLiteral("none listed") : names.join(QStringLiteral(", ")),
               Text(cert.sha256)));
  Details->setTextFormat(Qt::RichText);  // a table whose outside parts are escaped above
  Details->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Details->setWordWrap(true);
  Details->setAccessibleName(QStringLiteral("Certificate details"));
  layout->addWidget(Details);

  QString verdict;
  // The host is tested before the trust: a certificate that a CA vouches for but that names
  // another host still gets the warning, not the "already trusts" text.
  if (!cert.namesHost) {
    verdict = QStringLiteral("This certificate is for another host, not for %1. Trusting it "
                             "would let that other host stand in for your server: it cannot be "
                             "trusted for this tree. Check the server's name in the tree's "
                             "settings.")
                  .arg(Text(cert.host));
  } else if (cert.trusted) {
    verdict = QStringLiteral("The tree's CA file (or the system) already trusts this certificate.");
  } else {
    verdict = QStringLiteral("This certificate is not trusted. Trust it only if its SHA-256 "
                             "fingerprint is the one your server's administrator gives you.");
  }
  Verdict = new QLabel(verdict);
  Verdict->setTextFormat(Qt::RichText);  // its outside parts are escaped above
  Verdict->setWordWrap(true);
  Verdict->setAccessibleName(QStringLiteral("Verdict"));
  layout->addWidget(Verdict);

  // One condition decides both the sentence on what is trusted and the button, so they cannot
  // disagree. It holds only for a certificate that names the host and is not trusted yet.
  bool offered = cert.namesHost && !cert.trusted;
  // Exactly what OK would trust: this certificate alone, never a CA's power to vouch for others.
  WhatIsTrusted = new QLabel(
      offered ? QStringLiteral("<b>Trusting it trusts this certificate alone</b>, for tree %1: "
                               "the server must show this very certificate, pinned by its "
                               "SHA-256 fingerprint, under any of the names above; no "
                               "certificate it signs is trusted%2.")
                    .arg(Text(tree), cert.isCa ? QStringLiteral(", although it says it is a CA")
                                               : QString())
              : QString());
  WhatIsTrusted->setTextFormat(Qt::RichText);  // its outside parts are escaped above
  WhatIsTrusted->setWordWrap(true);
  WhatIsTrusted->setVisible(offered);
  WhatIsTrusted->setAccessibleName(QStringLiteral("What will be trusted"));
  layout->addWidget(WhatIsTrusted);

  // The TLS library's own words, for whoever wants them.
  Problem = new QLabel(Text(cert.problem));
  Problem->setTextFormat(Qt::RichText);  // escaped above
  Problem->setWordWrap(true);
  Problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Starts hidden, in step with the unchecked button; from then on each toggle passes its state
  // straight to the label's visibility.
  Problem->setVisible(false);
  Problem->setAccessibleName(QStringLiteral("Details of the check"));
  ShowDetails = new QPushButton(QStringLiteral("&Details"));
  ShowDetails->setCheckable(true);
  ShowDetails->setAccessibleName(QStringLiteral("Show the details of the check"));
  // Without a message from the check there is nothing to unfold, so the button is left out of
  // sight.
  ShowDetails->setVisible(!cert.problem.empty());
  connect(ShowDetails, &QPushButton::toggled, Problem, &QWidget::setVisible);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  // The help role neither accepts nor rejects, so unfolding the details leaves the dialog open.
  buttons->addButton(ShowDetails, QDialogButtonBox::HelpRole);
  if (offered) {
    // The only button with an accepting role. When trust is not offered it is not made, and Trust
    // stays null as the constructor set it.
    Trust = buttons->addButton(QStringLiteral("&Trust this certificate"),
                               QDialogButtonBox::AcceptRole);
  }
  // Nothing is trusted by a key pressed by chance.
  buttons->button(QDialogButtonBox::Cancel)->setDefault(true);
  // Enter presses the default button and Space the focused one; both are Cancel.
  buttons->button(QDialogButtonBox::Cancel)->setFocus();
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(Problem);
  layout->addWidget(buttons);
  setMinimumWidth(560);
}

bool RunCertificateDialog(QWidget* parent, const std::string& tree, const ServerCertificate& cert) {
  CertificateDialog dialog(tree, cert, parent);
  // Acceptance counts only if the Trust button was there, so a dialog that did not offer trust
  // returns false however it was closed.
  return dialog.exec() == QDialog::Accepted && dialog.Trust != nullptr;
}

}  // namespace qm
