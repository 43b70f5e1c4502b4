// The connection dialog ("Connect to a directory…"): a tree's server, login, base and CA file as
// fields, a test that logs in as a tree switch would, and saving the tree into the user's client
// configuration (ConfigWriter.h), with its password in the desktop keyring when asked, never in
// the file.
#pragma once

#include <QDialog>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>

#include "ClientConfig.h"
#include "ConfigWriter.h"
#include "ClientHooks.h"
#include "LdapChecks.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qm {

class CountsEditor;

class ConnectDialog : public QDialog {
  Q_OBJECT
 public:
  enum Encryption { kLdaps, kStartTls, kNoEncryption, kLocalSocket };
  enum Login { kAnonymousLogin, kPasswordLogin, kKerberosLogin, kSocketLogin };

  // A new tree when `existing` is null, else that tree to edit. `configPath` is the file it is
  // saved in; `otherTrees` are the names the new name must not take. `hooks` are the client's
  // (its waits serve the test, its keyring the password), and must outlive the dialog.
  ConnectDialog(const std::string& configPath, const TreeConfig* existing, QStringList otherTrees,
                const ClientHooks& hooks, QWidget* parent = nullptr);
  ~ConnectDialog() override;

  QLineEdit* TreeName;
  QLineEdit* Host;  // a host name, or a whole ldap://, ldaps:// or ldapi:// URL
  QSpinBox* Port;
  QComboBox* EncryptionBox;
  QComboBox* LoginBox;
  QLineEdit* LoginName;
  QLineEdit* Password;
  QCheckBox* Remember;
  QComboBox* Base;
  QPushButton* Fetch;
  QLineEdit* CaFile;
  QPushButton* Browse;
  QPushButton* Test;
  QLabel* Result;
  QPushButton* ShowDetails;  // shows ResultDetails: what the server or the TLS library said
  QLabel* ResultDetails;
  QPushButton* ShowCertificate;  // after a test that met a certificate it does not trust
  CountsEditor* Counts;          // the tree's named counts
  QDialogButtonBox* Buttons;

  // The tree's section as the fields give it; empty keys are to be removed.
  SectionKeys Keys() const;
  // The fields as the client would read them; on failure `error` says what is wrong.
  std::optional<TreeConfig> Settings(std::string& error) const;
  // The name the tree was saved under (after OK).
  const std::string& SavedTree() const { return saved_; }

  // The test and the fetch, as the buttons run them.
  void RunTest();
  void RunFetch();
  // The Counts part's test: the selected count's filter, counted below the base (or the server's
  // first naming context).
  void RunCountTest();
  // Writes the tree (and the keyring entry); false with a message box when it cannot.
  bool Save();
  // After a save: the password typed for a login that does not keep it (nothing in the keyring),
  // taken out of the field for the tree's first login; empty otherwise.
  Secret TakePassword();

 public slots:
  // While a test or fetch runs, Esc and Cancel stop it and the dialog stays.
  void reject() override;

 protected:
  void accept() override;

 private:
  void FillFrom(const TreeConfig& tree);
  void FromUrl(const QString& url);
  void EncryptionChanged();
  void LoginChanged();
  ConnectionCheck Check(bool& ran);
  void ShowCheck(const ConnectionCheck& check);
  void OfferTrust();

  std::string configPath_;
  std::optional<TreeConfig> existing_;
  const ClientHooks& hooks_;
  QStringList otherTrees_;
  // Puts the certificate the user chose to trust, not yet saved, into `tree` for a test: in a file
  // of the dialog's own until OK writes it beside the configuration.
  bool WithPendingTrust(TreeConfig& tree, std::string& error);

  std::string saved_;
  TreeConfig lastTested_;
  // A certificate the user chose to trust: written, and pinned, only when the tree is saved.
  std::string trustPem_, trustSha256_;
  std::unique_ptr<QTemporaryDir> trustDir_;
  bool keyringUsable_ = false;
  // The test's own stop (Stop, Esc), so it ends the test alone; the rest as the client's.
  StopToken testStop_;
  ClientHooks testHooks_;
  bool testing_ = false;
};

}  // namespace qm
