// The dialog's fields, and how they become a tree's section.
#include "ConnectDialog.h"

#include <QCheckBox>
#include <algorithm>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include "CertificateDialog.h"
#include "Controls.h"
#include "CountsEditor.h"
#include "Credentials.h"
#include "DirNames.h"
#include "SafeText.h"

namespace qm {

namespace {

QString Text(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Fields read through this lose the spaces at their ends. The password is not read this way, so
// spaces in it count.
std::string Utf8(const QString& text) {
  return text.trimmed().toUtf8().toStdString();
}

// StartTLS begins on the plain port and switches to TLS there, so it shares 389 with an
// unencrypted connection.
int DefaultPort(int encryption) {
  return encryption == ConnectDialog::kLdaps ? 636 : 389;
}

// A message about the tree's settings in the dialog's words: its fields, not the configuration's
// keys.
QString InFieldNames(QString text) {
  // The keys are replaced as whole words, so "base" changes but "database" does not. Texts shown
  // to the user go through here because the parser speaks of keys the dialog never shows.
  static const std::pair<const char*, const char*> kFields[] = {
      {"ca_file", "\"CA file\""},       {"bind_dn", "\"Login name\""},
      {"password_file", "password file"}, {"starttls", "\"Encryption\""},
      {"sasl", "\"Login\""},            {"source", "\"Server\""},
      {"base", "\"Base\""},             {"pin_sha256", "the trusted certificate's fingerprint"},
  };
  for (const auto& [key, field] : kFields) {
    text.replace(QRegularExpression(QStringLiteral("\\b%1\\b").arg(QLatin1String(key))),
                 QLatin1String(field));
  }
  return text;
}

// "/etc/app/client.ini" gives "/etc/app", and a bare "client.ini" gives ".", the current folder.
std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

ConnectDialog::ConnectDialog(const std::string& configPath, const TreeConfig* existing,
                             QStringList otherTrees, const ClientHooks& hooks, QWidget* parent)
    : QDialog(parent), configPath_(configPath), hooks_(hooks), otherTrees_(std::move(otherTrees)) {
  // Kept as a copy, so the caller's tree need not outlive the constructor. Whether existing_ is
  // set later tells an edit from a new tree.
  if (existing != nullptr) existing_ = *existing;
  setFont(WindowFont());
  setWindowTitle(existing != nullptr ? QStringLiteral("Connect to a directory \u2014 edit %1")
                                           .arg(Text(existing->name))
                                     : QStringLiteral("Connect to a directory"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  layout->addLayout(form);

  TreeName = new QLineEdit;
  TreeName->setPlaceholderText(QStringLiteral("as the tree box will show it"));
  form->addRow(QStringLiteral("&Tree name:"), TreeName);

  Host = new QLineEdit;
  Host->setPlaceholderText(QStringLiteral("ldap.example.com, or a URL (ldaps://host:636)"));
  form->addRow(QStringLiteral("&Server:"), Host);
  auto* where = new QHBoxLayout;
  where->setContentsMargins(0, 0, 0, 0);
  Port = new QSpinBox;
  Port->setRange(1, 65535);
  Port->setValue(636);
  EncryptionBox = new QComboBox;
  // The choice is read by its index and compared with kLdaps, kStartTls, kNoEncryption and
  // kLocalSocket, so entries must not be moved without the constants.
  EncryptionBox->addItems({QStringLiteral("LDAPS (TLS)"), QStringLiteral("StartTLS"),
                           QStringLiteral("None"), QStringLiteral("Local socket (ldapi)")});
  where->addWidget(new QLabel(QStringLiteral("Port:")));
  where->addWidget(Port);
  where->addWidget(new QLabel(QStringLiteral("Encryption:")));
  where->addWidget(EncryptionBox, 1);
  form->addRow(QString(), where);

  LoginBox = new QComboBox;
  // Read by index as well: the order has to match kAnonymousLogin, kPasswordLogin, kKerberosLogin
  // and kSocketLogin.
  LoginBox->addItems({QStringLiteral("Anonymous"), QStringLiteral("Name and password"),
                      QStringLiteral("Kerberos ticket"), QStringLiteral("Local socket identity")});
  form->addRow(QStringLiteral("&Login:"), LoginBox);
  LoginName = new QLineEdit;
  LoginName->setPlaceholderText(QStringLiteral("cn=reader,dc=example,dc=com, user@domain or "
                                               "DOMAIN\\user"));
  form->addRow(QStringLiteral("Login &name:"), LoginName);
  Password = new QLineEdit;
  Password->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("&Password:"), Password);
  Remember = new QCheckBox(QStringLiteral("&Remember in the desktop keyring"));
  form->addRow(QString(), Remember);

  auto* baseRow = new QHBoxLayout;
  Base = new QComboBox;
  Base->setEditable(true);
  Base->lineEdit()->setPlaceholderText(QStringLiteral("optional: the server's naming contexts"));
  Fetch = new QPushButton(QStringLiteral("&Fetch"));
  Fetch->setToolTip(QStringLiteral("List the server's naming contexts"));
  baseRow->addWidget(Base, 1);
  baseRow->addWidget(Fetch);
  auto* baseLabel = new QLabel(QStringLiteral("&Base:"));
  // Set by hand because the row's field is a layout, for which the form sets no buddy; without it
  // the label's shortcut would lead nowhere. The CA file row does the same.
  baseLabel->setBuddy(Base);
  form->addRow(baseLabel, baseRow);

  auto* caRow = new QHBoxLayout;
  CaFile = new QLineEdit;
  CaFile->setPlaceholderText(QStringLiteral("optional: the system's trusted CAs"));
  Browse = new QPushButton(QStringLiteral("Bro&wse\u2026"));
  caRow->addWidget(CaFile, 1);
  caRow->addWidget(Browse);
  auto* caLabel = new QLabel(QStringLiteral("C&A file:"));
  caLabel->setBuddy(CaFile);
  form->addRow(caLabel, caRow);

  auto* testRow = new QHBoxLayout;
  Test = new QPushButton(QStringLiteral("T&est connection"));
  ShowCertificate = new QPushButton(QStringLiteral("Show &certificate\u2026"));
  ShowCertificate->setVisible(false);
  testRow->addWidget(Test);
  testRow->addWidget(ShowCertificate);
  testRow->addStretch(1);
  layout->addLayout(testRow);
  Result = new QLabel;
  Result->setTextFormat(Qt::PlainText);  // it quotes the server
  Result->setWordWrap(true);
  Result->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Result->setMinimumHeight(36);
  Result->setAccessibleName(QStringLiteral("Test result"));
  layout->addWidget(Result);
  ShowDetails = new QPushButton(QStringLiteral("&Details"));
  ShowDetails->setCheckable(true);
  ShowDetails->setAccessibleName(QStringLiteral("Show the details of the test result"));
  ShowDetails->setVisible(false);
  // Position 2 is after the two buttons and before the stretch.
  testRow->insertWidget(2, ShowDetails);
  ResultDetails = new QLabel;
  ResultDetails->setTextFormat(Qt::PlainText);  // the server's and the library's words
  ResultDetails->setWordWrap(true);
  ResultDetails->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ResultDetails->setAccessibleName(QStringLiteral("Details of the test result"));
  ResultDetails->setVisible(false);
  layout->addWidget(ResultDetails);
  connect(ShowDetails, &QPushButton::toggled, ResultDetails, &QWidget::setVisible);
  Test->setAccessibleName(QStringLiteral("Test connection"));
  ShowCertificate->setAccessibleName(QStringLiteral("Show the server's certificate"));

  Counts = new CountsEditor;
  layout->addWidget(Counts);
  connect(Counts, &CountsEditor::TestRequested, this, &ConnectDialog::RunCountTest);

  Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  layout->addWidget(Buttons);
  setMinimumWidth(560);

  connect(Buttons, &QDialogButtonBox::accepted, this, &ConnectDialog::accept);
  // The slot is virtual, so Cancel reaches ConnectDialog::reject with its check for a running
  // test.
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(EncryptionBox, &QComboBox::currentIndexChanged, this, &ConnectDialog::EncryptionChanged);
  connect(LoginBox, &QComboBox::currentIndexChanged, this, &ConnectDialog::LoginChanged);
  // A URL is taken apart only when editing ends, not while it is being typed. A plain host name
  // stays as it is.
  connect(Host, &QLineEdit::editingFinished, this, [this] {
    if (Host->text().contains(QStringLiteral("://"))) FromUrl(Host->text().trimmed());
  });
  connect(Test, &QPushButton::clicked, this, &ConnectDialog::RunTest);
  connect(Fetch, &QPushButton::clicked, this, &ConnectDialog::RunFetch);
  connect(ShowCertificate, &QPushButton::clicked, this, &ConnectDialog::OfferTrust);
  connect(Browse, &QPushButton::clicked, this, [this] {
    QString file = QFileDialog::getOpenFileName(this, QStringLiteral("CA file"), CaFile->text(),
                                                QStringLiteral("Certificates (*.pem *.crt);;All "
                                                               "files (*)"));
    if (!file.isEmpty()) CaFile->setText(file);
  });

  // Where no keyring answers, the password is asked for at each login instead.
  std::string why = "no desktop keyring is set up for this program";
  // The preset reason is what the tooltip says when there is no keyring object at all, since
  // Available is then not asked.
  keyringUsable_ = hooks_.keyring != nullptr && hooks_.keyring->Available(why);
  if (!keyringUsable_) Remember->setToolTip(QString::fromStdString(why));

  LoginBox->setCurrentIndex(kPasswordLogin);
  if (existing_) FillFrom(*existing_);
  // Called by hand because a box sends no signal when its index does not change, and a new tree
  // starts at the first encryption. Without these calls fields could be enabled that the choice
  // does not use.
  EncryptionChanged();
  LoginChanged();
  testHooks_ = hooks_;
  // The connection test gets its own copy of the hooks, with the dialog's stop flag in it. Setting
  // testStop_ therefore ends such a test and leaves work run with hooks_ alone.
  testHooks_.waits.stop = &testStop_;
}

// While a test runs, Check is still on the stack and the window handles events. Closing then would
// end the dialog under it, so Esc and Cancel only ask the test to stop; pressed again afterwards,
// they close.
void ConnectDialog::reject() {
  if (testing_) {
    testStop_.Request();
    return;
  }
  QDialog::reject();
}

ConnectDialog::~ConnectDialog() {
  Password->clear();
}

void ConnectDialog::FromUrl(const QString& text) {
  QUrl url(text);
  QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("ldapi")) {
    EncryptionBox->setCurrentIndex(kLocalSocket);
    Host->setText(QUrl::fromPercentEncoding(text.mid(8).toUtf8()));
    return;
  }
  if (scheme != QLatin1String("ldap") && scheme != QLatin1String("ldaps")) return;
  bool ldaps = scheme == QLatin1String("ldaps");
  if (ldaps) {
    EncryptionBox->setCurrentIndex(kLdaps);
  } else if (EncryptionBox->currentIndex() == kLdaps || EncryptionBox->currentIndex() == kLocalSocket) {
    // An ldap URL does not say whether StartTLS is used. It replaces only a choice that
    // contradicts it, LDAPS or the local socket; StartTLS or None stays as chosen.
    EncryptionBox->setCurrentIndex(kStartTls);
  }
  Host->setText(url.host());
  // Set after the encryption, whose change handler may put a default port into the box. A URL
  // without a port gets its scheme's default.
  Port->setValue(url.port(ldaps ? 636 : 389));
}

void ConnectDialog::FillFrom(const TreeConfig& tree) {
  TreeName->setText(Text(tree.name));
  if (StartsWithNoCase(tree.source, "ldapi://")) {
    FromUrl(Text(tree.source));
  } else {
    // Chosen before the URL is read, since only startTls tells StartTLS from no encryption, and
    // FromUrl keeps either of them for an ldap URL.
    EncryptionBox->setCurrentIndex(StartsWithNoCase(tree.source, "ldaps://") ? kLdaps
                                   : tree.startTls                           ? kStartTls
                                                                             : kNoEncryption);
    FromUrl(Text(tree.source));
  }
  switch (tree.login) {
    case LoginMethod::kAnonymous:
      LoginBox->setCurrentIndex(kAnonymousLogin);
      break;
    case LoginMethod::kSimple:
      LoginBox->setCurrentIndex(kPasswordLogin);
      break;
    case LoginMethod::kSaslExternal:
      LoginBox->setCurrentIndex(kSocketLogin);
      break;
    // Every login method not named above is shown as a Kerberos ticket.
    default:
      LoginBox->setCurrentIndex(kKerberosLogin);
      break;
  }
  LoginName->setText(Text(tree.bindDn));
  // Only the tick is restored. The password field stays empty, and Save writes to the keyring only
  // when something is typed there.
  Remember->setChecked(tree.password == PasswordSource::kKeyring);
  Base->setEditText(Text(tree.base));
  CaFile->setText(Text(tree.caFile));
  Counts->SetCounts(tree.namedCounts);
}

void ConnectDialog::EncryptionChanged() {
  int encryption = EncryptionBox->currentIndex();
  bool socket = encryption == kLocalSocket;
  Port->setEnabled(!socket);
  Host->setPlaceholderText(socket ? QStringLiteral("the socket's path (empty: the server's default)")
                                  : QStringLiteral("ldap.example.com, or a URL (ldaps://host:636)"));
  // A port still at the other encryption's default follows the change.
  if (Port->value() == 636 || Port->value() == 389) Port->setValue(DefaultPort(encryption));
  // Keys reads the CA file only while its field is enabled, so switching to no encryption drops it
  // from the settings but keeps the text for switching back.
  CaFile->setEnabled(encryption == kLdaps || encryption == kStartTls);
  Browse->setEnabled(CaFile->isEnabled());
}

void ConnectDialog::LoginChanged() {
  bool password = LoginBox->currentIndex() == kPasswordLogin;
  LoginName->setEnabled(password);
  Password->setEnabled(password);
  // Remembering needs both a login by password and a keyring that answers.
  Remember->setEnabled(password && keyringUsable_);
}

// The dialog as configuration keys, used by Settings to check and by Save to write. An empty value
// asks for the key to be removed, while a key left out of the list is left as the file has it; the
// password file depends on that difference.
SectionKeys ConnectDialog::Keys() const {
  int encryption = EncryptionBox->currentIndex();
  std::string host = Utf8(Host->text());
  std::string source;
  if (encryption == kLocalSocket) {
    source = "ldapi://" + QUrl::toPercentEncoding(Text(host)).toStdString();
  } else {
    bool literalV6 = host.find(':') != std::string::npos;
    source = std::string(encryption == kLdaps ? "ldaps://" : "ldap://") +
             (literalV6 ? "[" + host + "]" : host) + ":" + std::to_string(Port->value());
  }
  int login = LoginBox->currentIndex();
  bool password = login == kPasswordLogin;
  std::string ca = CaFile->isEnabled() ? Utf8(CaFile->text()) : std::string();
  // A CA file beside the configuration is named as such, so the two can move together.
  std::string folder = Folder(configPath_) + "/";
  // With the configuration in "/etc/app", "/etc/app/ca.pem" shortens to "ca.pem".
  // "/etc/app/certs/ca.pem" has another slash after the folder and stays whole.
  if (ca.rfind(folder, 0) == 0 && ca.find('/', folder.size()) == std::string::npos) {
    ca = ca.substr(folder.size());
  }
  SectionKeys keys = {
      {"source", source},
      {"starttls", encryption == kStartTls ? "yes" : ""},
      {"bind_dn", password ? Utf8(LoginName->text()) : ""},
      {"sasl", login == kKerberosLogin ? "GSSAPI" : login == kSocketLogin ? "EXTERNAL" : ""},
      {"base", Utf8(Base->currentText())},
      {"ca_file", ca},
  };
  bool keyring = password && Remember->isChecked();
  keys.push_back({"password", keyring ? "keyring" : ""});
  // A password file stays unless the keyring takes its place or the login needs none.
  if (!password || keyring) keys.push_back({"password_file", ""});
  // The named counts as the table has them; those it no longer has are removed.
  std::vector<NamedCount> counts = Counts->Counts();
  for (const NamedCount& c : counts) keys.push_back({"count." + c.name, c.filter});
  if (existing_) {
    // Names are compared exactly, so a renamed count is written under its new name and removed
    // under its old one.
    for (const NamedCount& old : existing_->namedCounts) {
      bool kept = false;
      for (const NamedCount& c : counts) kept = kept || c.name == old.name;
      if (!kept) keys.push_back({"count." + old.name, ""});
    }
  }
  return keys;
}

// Writes the fields out as a section and lets the configuration's own parser read it, so the
// dialog accepts what the file would accept. On failure it returns nothing and says why in error.
std::optional<TreeConfig> ConnectDialog::Settings(std::string& error) const {
  std::string name = Utf8(TreeName->text());
  if (name.empty()) {
    error = "the tree needs a name";
    return std::nullopt;
  }
  // The name goes between brackets in the section's heading, where a bracket of its own would
  // break the line.
  if (name.find_first_of("[]") != std::string::npos) {
    error = "a tree name holds no \"[\" or \"]\"";
    return std::nullopt;
  }
  std::string section = "[tree " + name + "]\n";
  for (const auto& [key, value] : Keys()) {
    if (value.empty()) continue;
    if (std::string why; !WritableValue(value, why)) {
      error = key + ": " + why;
      return std::nullopt;
    }
    section += key + " = " + value + "\n";
  }
  // A password file the tree keeps, as the parser would find it.
  if (existing_ && !existing_->passwordFile.empty()) {
    // Keys lists password_file only to remove it, so its absence there means the file stays in
    // use.
    bool kept = true;
    for (const auto& [key, value] : Keys()) kept = kept && key != "password_file";
    if (kept) section += "password_file = " + existing_->passwordFile + "\n";
  }
  ClientConfig parsed;
  if (ParseClientConfig(section, "the dialog", Folder(configPath_), parsed, error) != kOk) {
    // "the dialog:N: what" says a line nobody sees; the key is in the text.
    size_t colon = error.find(": ");
    // Turns "the dialog:3: reason" into "reason".
    if (colon != std::string::npos) error = error.substr(colon + 2);
    return std::nullopt;
  }
  return parsed.trees.front();
}

// Runs one connection with the fields as they are. When the settings do not hold, it writes the
// reason to Result and leaves ran false; callers have to look at ran before they use the check
// returned.
ConnectionCheck ConnectDialog::Check(bool& ran) {
  ran = false;
  std::string error;
  std::optional<TreeConfig> tree = Settings(error);
  ShowDetails->setVisible(false);
  ShowDetails->setChecked(false);
  ResultDetails->clear();
  if (!tree) {
    Result->setText(QStringLiteral("Cannot connect: ") + InFieldNames(Text(error)));
    return {};
  }
  if (!WithPendingTrust(*tree, error)) {
    Result->setText(QStringLiteral("Cannot connect: ") + InFieldNames(Text(error)));
    return {};
  }
  ran = true;
  // Kept for OfferTrust, which asks this same server for its certificate even if the fields are
  // edited in between.
  lastTested_ = *tree;
  ShowCertificate->setVisible(false);
  Result->setText(QStringLiteral("Connecting to %1\u2026 (Esc stops)").arg(Text(tree->source)));
  // Nothing else while it runs but stopping it: the window's events are handled meanwhile.
  QString caption = Test->text();
  Test->setText(QStringLiteral("&Stop"));
  Test->setAccessibleName(QStringLiteral("Stop the test"));
  Fetch->setEnabled(false);
  Buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
  // Set before the connection starts, because RunTest, RunFetch and reject can all be called from
  // events handled during it and read this flag.
  testing_ = true;
  QByteArray typed = Password->text().toUtf8();
  Secret password(std::string(typed.constData(), static_cast<size_t>(typed.size())));
  // Overwrites this copy as soon as the Secret has been made from it.
  typed.fill('\0');
  ConnectionCheck check = CheckLdapConnection(*tree, std::move(password), testHooks_);
  // A stop that was asked for wins over whatever the connection reported.
  if (testStop_.Requested()) check.status = kErrCancelled;
  // Left set, the flag would end the next test at its start.
  testStop_.Clear();
  testing_ = false;
  Test->setText(caption);
  Test->setAccessibleName(QStringLiteral("Test connection"));
  Fetch->setEnabled(true);
  Buttons->button(QDialogButtonBox::Ok)->setEnabled(true);
  return check;
}

void ConnectDialog::ShowCheck(const ConnectionCheck& check) {
  if (check.status == kErrCancelled) {
    Result->setText(QStringLiteral("Stopped: the test was stopped before it ended."));
    return;
  }
  if (check.status != kOk) {
    // The sentence the user acts on; what the server or the TLS library said is in the details.
    Result->setText(QStringLiteral("Failed: %1.").arg(Text(StatusText(check.status))));
    ResultDetails->setText(InFieldNames(Text(check.message)));
    ShowDetails->setVisible(!check.message.empty());
    // The certificate is offered only for the two failures that accepting it may settle: one that
    // is not trusted and one made out to another host.
    ShowCertificate->setVisible(check.status == kErrCertUntrusted ||
                                check.status == kErrHostMismatch);
    return;
  }
  // The login as the user typed it; the server's own name for it, where it says another.
  QString typed = LoginBox->currentIndex() == kPasswordLogin ? LoginName->text().trimmed()
                                                             : QString();
  QString server = Text(check.whoAmI);
  // No name from the server is read as an anonymous login, whatever was typed.
  if (server.isEmpty()) {
    Result->setText(QStringLiteral("Connected: logged in anonymously."));
  } else if (typed.isEmpty()) {
    Result->setText(QStringLiteral("Connected: logged in as %1.").arg(server));
  } else {
    Result->setText(QStringLiteral("Connected: logged in as %1.").arg(typed));
    ResultDetails->setText(QStringLiteral("The server names this login %1.").arg(server));
    ShowDetails->setVisible(true);
  }
}

void ConnectDialog::RunTest() {
  if (testing_) {
    testStop_.Request();  // the button reads "Stop" while the test runs
    // This call comes from an event handled inside the first RunTest, so it only sets the flag;
    // the first call then shows the result.
    return;
  }
  bool ran = false;
  ConnectionCheck check = Check(ran);
  if (ran) ShowCheck(check);
}

// Counts with the selected filter and the fields as they stand, before anything is saved. The
// outcome goes to the counts editor, not to the connection's Result.
void ConnectDialog::RunCountTest() {
  NamedCount count;
  if (!Counts->Selected(count)) {
    Counts->ShowResult(QStringLiteral("Select the count to test."));
    return;
  }
  std::string error;
  // Checks the whole dialog, so a mistake in another field also keeps the count from running.
  std::optional<TreeConfig> tree = Settings(error);
  if (!tree || !WithPendingTrust(*tree, error)) {
    Counts->ShowResult(QStringLiteral("Cannot count: ") + Text(error));
    return;
  }
  Counts->ShowResult(QStringLiteral("Counting %1…").arg(Text(count.name)));
  Counts->setEnabled(false);
  Test->setEnabled(false);
  Buttons->setEnabled(false);
  QByteArray typed = Password->text().toUtf8();
  Secret password(std::string(typed.constData(), static_cast<size_t>(typed.size())));
  typed.fill('\0');
  CountCheck check = CheckLdapCount(*tree, std::move(password), hooks_,
                                    Utf8(Base->currentText()), count.filter);
  Counts->setEnabled(true);
  Test->setEnabled(true);
  Buttons->setEnabled(true);
  if (check.status != kOk) {
    // Never a 0: a refused filter says the server's reason.
    Counts->ShowResult(QStringLiteral("%1: not counted: %2\n%3")
                           .arg(Text(count.name), Text(StatusText(check.status)),
                                Text(SafeText(check.message))));
    return;
  }
  Counts->ShowResult(QStringLiteral("%1: %2 objects below %3")
                         .arg(Text(count.name), QLocale().toString(static_cast<qulonglong>(check.count)),
                              Text(SafeText(check.container))));
}

// Fetching is a full connection test whose naming contexts are then put in the list, so a failure
// is shown as for the test.
void ConnectDialog::RunFetch() {
  if (testing_) return;
  bool ran = false;
  ConnectionCheck check = Check(ran);
  if (!ran) return;
  ShowCheck(check);
  if (check.status != kOk) return;
  // Saved because clearing and refilling the box changes its text. What was typed is put back; an
  // empty field takes the first context found.
  QString typed = Base->currentText();
  Base->clear();
  for (const std::string& dn : check.namingContexts) Base->addItem(Text(dn));
  Base->setEditText(typed.isEmpty() && Base->count() > 0 ? Base->itemText(0) : typed);
  Result->setText(Result->text() + QStringLiteral(" %1 naming context(s).").arg(Base->count()));
}

void ConnectDialog::OfferTrust() {
  ServerCertificate cert;
  std::string error;
  if (FetchServerCertificate(lastTested_, hooks_.waits, cert, error) != kOk) {
    Result->setText(InFieldNames(Text(error)));
    return;
  }
  if (!RunCertificateDialog(this, lastTested_.name, cert)) return;
  // Nothing is written before OK: Cancel leaves no trust behind.
  trustPem_ = cert.pem;
  trustSha256_ = cert.sha256;
  // Tests again at once with the certificate just accepted, so the user sees whether it settles
  // the failure.
  RunTest();
}

// Adds a certificate accepted in this dialog to the tree about to be tested, as its CA file and as
// a pin. Without one the tree is left as it is and the call succeeds.
bool ConnectDialog::WithPendingTrust(TreeConfig& tree, std::string& error) {
  if (trustPem_.empty()) return true;
  // Made on first need and kept for later tests; the folder is deleted along with the dialog.
  if (!trustDir_) trustDir_ = std::make_unique<QTemporaryDir>();
  if (!trustDir_->isValid()) {
    error = "no private folder for the certificate to test with";
    return false;
  }
  std::string file;
  // The path passed as the configuration lies in the temporary folder, so testing leaves the real
  // configuration's folder alone.
  if (StoreTrustedCertificate(Utf8(trustDir_->path()) + "/client.ini", tree.name, tree.caFile,
                              trustPem_, file, error) != kOk) {
    return false;
  }
  tree.caFile = file;
  if (std::find(tree.pins.begin(), tree.pins.end(), trustSha256_) == tree.pins.end()) {
    tree.pins.push_back(trustSha256_);
  }
  return true;
}

// Each step can refuse and leave the dialog open: the settings, the keyring, the certificate, then
// the configuration file. The old keyring entry goes only after the file is written, so a failed
// write does not cost the tree its password.
bool ConnectDialog::Save() {
  std::string error;
  std::optional<TreeConfig> tree = Settings(error);
  std::string name = Utf8(TreeName->text());
  // Names that differ only in case count as the same tree, so "Main" is refused beside "main".
  if (tree && otherTrees_.contains(Text(std::string(TrimTreeFill(name))), Qt::CaseInsensitive)) {
    error = "another tree is named \"" + name + "\"";
    tree.reset();
  }
  if (!tree) {
    WarnPlainly(this, windowTitle(), QStringLiteral("Not saved: ") + InFieldNames(Text(error)));
    return false;
  }
  bool keyring = tree->password == PasswordSource::kKeyring;
  Keyring* store = hooks_.keyring;
  // The key is made of the tree's name and its login, so a change to either gives a new key and
  // leaves the old entry to be removed below.
  std::string oldKey =
      existing_ ? KeyringKey(existing_->name, existing_->bindDn) : std::string();
  std::string newKey = KeyringKey(tree->name, tree->bindDn);
  // An empty field writes nothing, so editing another setting does not overwrite a stored password
  // with an empty one.
  if (keyring && !Password->text().isEmpty()) {
    QByteArray typed = Password->text().toUtf8();
    Secret password(std::string(typed.constData(), static_cast<size_t>(typed.size())));
    typed.fill('\0');
    std::string why;
    if (store == nullptr || !store->Write(newKey, password, why)) {
      WarnPlainly(this, windowTitle(),
                           QStringLiteral("Not saved: the desktop keyring did not take the "
                                          "password (%1). Untick \"Remember\" to be asked for it "
                                          "at the login instead.")
                               .arg(Text(store == nullptr ? "no keyring" : why)));
      return false;
    }
  }
  // A change of letter case alone does not count as a rename; renameFrom then stays empty, as it
  // does for a new tree.
  std::string renameFrom = existing_ && !EqualsNoCase(TrimTreeFill(existing_->name), TrimTreeFill(name))
                               ? existing_->name
                               : std::string();
  SectionKeys keys = Keys();
  if (!trustPem_.empty()) {
    std::string file;
    if (StoreTrustedCertificate(configPath_, name, tree->caFile, trustPem_, file, error) != kOk) {
      WarnPlainly(this, windowTitle(), QStringLiteral("Not saved: ") + Text(error));
      return false;
    }
    for (auto& [key, value] : keys) {
      // Only the name after the last slash is written, as for a CA file beside the configuration.
      if (key == "ca_file") value = file.substr(file.rfind('/') + 1);
    }
    keys.push_back({"pin_sha256", PinsWith(*tree, trustSha256_)});
  }
  if (EditConfigFile(
          configPath_,
          [&](std::string_view text) { return SetTreeSection(text, name, keys, renameFrom); },
          error) != kOk) {
    WarnPlainly(this, windowTitle(), QStringLiteral("Not saved: ") + Text(error));
    return false;
  }
  // A password the keyring no longer stands for goes from it.
  if (store != nullptr && existing_ && existing_->password == PasswordSource::kKeyring &&
      (!keyring || oldKey != newKey)) {
    std::string why;
    // The settings are already saved here, so a refusal by the keyring is not reported and does
    // not undo them.
    store->Remove(oldKey, why);
  }
  saved_ = name;
  return true;
}

// Hands over the typed password for the caller to use and empties the field, so a second call
// gives an empty one. It is also empty when the login takes no password or the keyring is to
// remember it.
Secret ConnectDialog::TakePassword() {
  QByteArray typed = Password->text().toUtf8();
  Password->clear();
  bool keeps = LoginBox->currentIndex() != kPasswordLogin || Remember->isChecked();
  Secret password(keeps ? std::string()
                        : std::string(typed.constData(), static_cast<size_t>(typed.size())));
  typed.fill('\0');
  return password;
}

void ConnectDialog::accept() {
  // The dialog closes only when everything was saved; after a refusal it stays open with the
  // fields as typed.
  if (Save()) QDialog::accept();
}

}  // namespace qm
