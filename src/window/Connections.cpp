// Menus and offers around the connection dialog, and reloading the configuration after it.
#include "Connections.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

#include "CertificateDialog.h"
#include "ConfigWriter.h"
#include "ConnectDialog.h"
#include "Credentials.h"
#include "DirNames.h"
#include "LdapChecks.h"
#include "Workstation.h"
#include "main.h"

namespace qm {

namespace {

QString Text(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A question with two buttons of its own; true for the first.
bool Ask(QWidget* parent, const QString& text, const QString& yes, const QString& no) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Quillmere"), text, QMessageBox::NoButton,
                  parent);
  box.setTextFormat(Qt::PlainText);  // tree names come from the configuration
  QPushButton* accept = box.addButton(yes, QMessageBox::AcceptRole);
  QPushButton* reject = box.addButton(no, QMessageBox::RejectRole);
  box.setDefaultButton(accept);
  box.setEscapeButton(reject);
  box.exec();
  return box.clickedButton() == accept;
}

}  // namespace

Connections::Connections(TMainForm& form, Workstation& client)
    : QObject(&form), form_(form), client_(client) {
  // The window's own menu entries, given what they open.
  ConnectAction = form.ConnectAction;
  EditAction = form.EditAction;
  RemoveAction = form.RemoveAction;
  ConnectAction->setEnabled(true);
  connect(ConnectAction, &QAction::triggered, this, [this] { OpenDialog(); });
  connect(EditAction, &QAction::triggered, this, [this] { OpenDialog(ShownTree()); });
  connect(RemoveAction, &QAction::triggered, this, [this] { RemoveTree(ShownTree()); });
  // Edit and Remove act on a tree of the user's file only.
  connect(form.ConnectionMenu, &QMenu::aboutToShow, this, &Connections::UpdateTreeActions);

  form.PopupMenu1->addSeparator();
  form.PopupMenu1->addAction(ConnectAction);

  QLineEdit* edit = form.ComboBoxTrees->lineEdit();
  edit->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(edit, &QWidget::customContextMenuRequested, this, [this, edit](const QPoint& pos) {
    QMenu* menu = TreeBoxMenu();
    menu->exec(edit->mapToGlobal(pos));
    delete menu;
  });
  // Offered once the switch's own error box has been answered, outside the switch.
  connect(&form, &TMainForm::TreeSwitchFailed, this, &Connections::OfferCertificate,
          Qt::QueuedConnection);
  UpdateTreeActions();
  form.SetDemo(OnlyTheDemo());
  form.SetTransportNote([this](const std::string& tree) {
    const TreeConfig* found = qm::FindTree(client_.Configuration(), tree);
    if (found == nullptr || !found->ldap) return QString();
    if (found->startTls) return QStringLiteral("encrypted with StartTLS");
    if (StartsWithNoCase(found->source, "ldaps://")) return QStringLiteral("encrypted (TLS)");
    if (StartsWithNoCase(found->source, "ldapi://")) return QStringLiteral("over the local socket");
    return QStringLiteral("not encrypted");
  });
}

bool Connections::OnlyTheDemo() const {
  const ClientConfig& config = client_.Configuration();
  if (!config.builtIn) return false;
  for (const TreeConfig& tree : config.trees) {
    if (client_.InUserFile(tree.name)) return false;
  }
  return true;
}

void Connections::UpdateTreeActions() {
  bool own = !ShownTree().isEmpty() && client_.InUserFile(ShownTree().toStdString());
  EditAction->setEnabled(own);
  RemoveAction->setEnabled(own);
}

QString Connections::ShownTree() const {
  return form_.ComboBoxTrees->currentText();
}

QMenu* Connections::TreeBoxMenu() {
  QMenu* menu = form_.ComboBoxTrees->lineEdit()->createStandardContextMenu();
  // The tree's entries under a heading of their own, apart from the editing of the text.
  menu->addSection(QStringLiteral("Connection"));
  menu->addAction(ConnectAction);
  UpdateTreeActions();
  menu->addAction(EditAction);
  menu->addAction(RemoveAction);
  return menu;
}

const TreeConfig* Connections::FindTree(const QString& tree) const {
  return qm::FindTree(client_.Configuration(), tree.toStdString());
}

bool Connections::OpenDialog(const QString& tree) {
  std::string path = client_.WritableConfigPath();
  if (path.empty()) {
    WarnPlainly(&form_, QStringLiteral("Quillmere"),
                         QStringLiteral("There is no folder for your configuration: set HOME, "
                                        "XDG_CONFIG_HOME or QUILLMERE_CLIENT_CONFIG."));
    return false;
  }
  const TreeConfig* existing = nullptr;
  if (!tree.isEmpty()) {
    if (!client_.InUserFile(tree.toStdString())) return false;
    existing = FindTree(tree);
  }
  QStringList others;
  for (const TreeConfig& t : client_.Configuration().trees) {
    if (&t != existing) others << Text(std::string(TrimTreeFill(t.name)));
  }
  ConnectDialog dialog(path, existing, others, client_.Hooks(), &form_);
  if (dialog.exec() != QDialog::Accepted) return false;
  Reload(Text(dialog.SavedTree()), dialog.TakePassword());
  return true;
}

bool Connections::RemoveTree(const QString& tree) {
  const TreeConfig* found = FindTree(tree);
  if (found == nullptr || !client_.InUserFile(tree.toStdString())) return false;
  TreeConfig removed = *found;
  std::string path = client_.WritableConfigPath();
  if (!Ask(&form_,
           QStringLiteral("Remove tree %1 from %2?").arg(Text(removed.name), Text(path)),
           QStringLiteral("&Remove"), QStringLiteral("Cancel"))) {
    return false;
  }
  std::string error;
  if (EditConfigFile(
          path, [&](std::string_view text) { return RemoveTreeSection(text, removed.name); },
          error) != kOk) {
    WarnPlainly(&form_, QStringLiteral("Quillmere"), Text(error));
    return false;
  }
  if (Keyring* keyring = client_.Hooks().keyring;
      removed.password == PasswordSource::kKeyring && keyring != nullptr) {
    std::string why;
    keyring->Remove(KeyringKey(removed.name, removed.bindDn), why);
  }
  Reload(QString());
  return true;
}

void Connections::Reload(const QString& select, Secret password) {
  auto given = std::make_shared<Secret>(std::move(password));
  form_.RefreshTrees(select, [this, select, given] {
    if (client_.Reload() == kOk) {
      form_.SetDemo(OnlyTheDemo());
      if (!given->Empty()) client_.OfferPassword(select.toStdString(), std::move(*given));
      return true;
    }
    WarnPlainly(&form_, QStringLiteral("Quillmere"),
                         QStringLiteral("The configuration could not be read again:\n") +
                             Text(client_.DirLastErrorText()));
    return false;
  });
}

void Connections::OfferAfterStart() {
  if (!form_.StartFailed()) return;
  QString tree;
  int32_t status = form_.FailedSwitch(tree);
  // Anything else has been said once, in the switch's box, and stays said in the notice line
  // with Retry and Connect… beside it.
  if (status == kErrCertUntrusted || status == kErrHostMismatch) OfferCertificate(tree, status);
}

void Connections::OfferCertificate(const QString& tree, int32_t status) {
  if (status != kErrCertUntrusted && status != kErrHostMismatch) return;
  const TreeConfig* found = FindTree(tree);
  if (found == nullptr || !found->ldap) return;
  TreeConfig config = *found;
  QString text =
      status == kErrCertUntrusted
          ? QStringLiteral("The certificate of the server of tree %1 is not trusted. Show it, to "
                           "decide whether to trust it?")
                .arg(tree)
          : QStringLiteral("The certificate of the server of tree %1 is for another host. Show "
                           "it?")
                .arg(tree);
  if (!Ask(&form_, text, QStringLiteral("&Show certificate\u2026"), QStringLiteral("Cancel"))) {
    return;
  }
  ServerCertificate cert;
  std::string error;
  if (FetchServerCertificate(config, client_.Hooks().waits, cert, error) != kOk) {
    WarnPlainly(&form_, QStringLiteral("Quillmere"), Text(error));
    return;
  }
  if (!RunCertificateDialog(&form_, config.name, cert)) return;
  if (!client_.InUserFile(config.name)) {
    WarnPlainly(&form_, QStringLiteral("Quillmere"),
                         QStringLiteral("Tree %1 is not in your configuration file, so its trust "
                                        "cannot be changed here.")
                             .arg(tree));
    return;
  }
  if (TrustCertificate(client_.WritableConfigPath(), config, cert.pem, cert.sha256, error) != kOk) {
    WarnPlainly(&form_, QStringLiteral("Quillmere"), Text(error));
    return;
  }
  Reload(tree);
}

}  // namespace qm
