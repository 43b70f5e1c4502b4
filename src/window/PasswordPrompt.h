// The password prompt: a login that lacks its password (no password file, nothing in the keyring)
// asks for it here, naming the tree, the server and the login, and, after a refusal, what the
// server said.
#pragma once

#include <QDialog>

#include "Credentials.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qm {

class PasswordPrompt : public QDialog {
  Q_OBJECT
 public:
  PasswordPrompt(const PasswordRequest& request, QWidget* parent = nullptr);
  ~PasswordPrompt() override;

  QLineEdit* Password;
  QCheckBox* Remember;
  QLabel* Problem;   // the server's answer to the last try; hidden when none
  QLabel* Keyring;   // why remembering cannot work; hidden when it can
  QPushButton* LogIn;

  // The answer, taken out of the field, which is emptied.
  void TakeAnswer(PasswordAnswer& answer);
};

// Shows the prompt modally over `parent`; true with the answer when the user logs in.
bool RunPasswordPrompt(QWidget* parent, const PasswordRequest& request, PasswordAnswer& answer);

}  // namespace qm
