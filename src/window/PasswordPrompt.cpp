// The prompt's layout, and taking the password out of Qt's hands as soon as it is read.
#include "PasswordPrompt.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Controls.h"

namespace qm {

namespace {

QString Text(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Its text as it stands: the server's answer, the tree's URL and the login come from outside.
QLabel* PlainLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

PasswordPrompt::PasswordPrompt(const PasswordRequest& request, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Password for %1").arg(Text(request.tree)));
  setFont(WindowFont());
  auto* layout = new QVBoxLayout(this);
  auto* facts = new QFormLayout;
  facts->addRow(QStringLiteral("Tree:"), PlainLabel(Text(request.tree)));
  facts->addRow(QStringLiteral("Server:"), PlainLabel(Text(request.server)));
  facts->addRow(QStringLiteral("Login:"), PlainLabel(Text(request.login)));
  layout->addLayout(facts);

  Problem = PlainLabel(Text(request.problem));
  Problem->setWordWrap(true);
  Problem->setStyleSheet(QStringLiteral("color: #a00000"));
  Problem->setVisible(!request.problem.empty());
  layout->addWidget(Problem);

  Password = new QLineEdit;
  Password->setEchoMode(QLineEdit::Password);
  Password->setAccessibleName(QStringLiteral("Password"));
  auto* entry = new QFormLayout;
  entry->addRow(QStringLiteral("&Password:"), Password);
  layout->addLayout(entry);

  Remember = new QCheckBox(QStringLiteral("&Remember in the desktop keyring"));
  Remember->setEnabled(request.keyringUsable);
  layout->addWidget(Remember);
  Keyring = PlainLabel(Text(request.keyringNote) +
                       QStringLiteral(": the password is used for this login only."));
  Keyring->setWordWrap(true);
  Keyring->setVisible(!request.keyringUsable);
  layout->addWidget(Keyring);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  LogIn = buttons->addButton(QStringLiteral("&Log in"), QDialogButtonBox::AcceptRole);
  LogIn->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setMinimumWidth(420);
  Password->setFocus();
}

PasswordPrompt::~PasswordPrompt() {
  Password->clear();
}

void PasswordPrompt::TakeAnswer(PasswordAnswer& answer) {
  QString text = Password->text();
  QByteArray bytes = text.toUtf8();
  answer.password = Secret(std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
  answer.remember = Remember->isEnabled() && Remember->isChecked();
  bytes.fill('\0');
  text.fill(QChar(0));
  Password->clear();
}

bool RunPasswordPrompt(QWidget* parent, const PasswordRequest& request, PasswordAnswer& answer) {
  PasswordPrompt prompt(request, parent);
  if (prompt.exec() != QDialog::Accepted) return false;
  prompt.TakeAnswer(answer);
  return true;
}

}  // namespace qm
