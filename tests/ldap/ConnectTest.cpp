// The connection dialog, the password prompt and certificate trust as a user meets them: the real
// window and dialogs (offscreen) over a workstation whose LDAP trees are private slapd servers.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <cstdlib>
#include <deque>
#include <map>

#include "CertificateDialog.h"
#include "ConnectDialog.h"
#include "Connections.h"
#include "Credentials.h"
#include "EmbeddedFiles.h"
#include "LoopbackListener.h"
#include "PasswordPrompt.h"
#include "Slapd.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

// Acts on the modal dialogs as they open, one step each, in order. A step that finds another
// dialog than it expects fails the test and closes it, so nothing waits for ever.
class Modals {
 public:
  using Step = std::function<void(QWidget*)>;
  // A modal dialog runs its own event loop, so the call under test blocks while timers still fire.
  // That is how steps run: the poll every 5 ms acts from inside that loop. A Modals must therefore
  // exist, with its steps queued, before the call that opens the dialog.
  Modals() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }
  // The end of the scope is itself a check: with two steps queued and one dialog shown, it reports
  // 1 dialog that never came. Tests put a Modals in a block of its own to have this checked before
  // they go on.
  ~Modals() { EXPECT_TRUE(steps_.empty()) << steps_.size() << " dialog(s) never came"; }
  template <typename Dialog>
  void Then(std::function<void(Dialog&)> step) {
    // The step is captured by value because it runs long after Then has returned. What the step
    // itself captures by reference must outlive this object, so tests declare their result
    // variables before the Modals.
    steps_.push_back([step](QWidget* w) {
      auto* dialog = qobject_cast<Dialog*>(w);
      if (dialog == nullptr) {
        ADD_FAILURE() << "unexpected dialog \"" << w->windowTitle().toStdString() << "\"";
        // Closing ends the dialog's event loop, so the blocked call under test returns. The step
        // is used up all the same, and the next dialog meets the step after it.
        w->close();
        return;
      }
      step(*dialog);
    });
  }
  // A message box: records its text, then clicks the button with `button` as its text (the OK
  // button when empty).
  void ThenBox(QString* text, const QString& button = {}) {
    Then<QMessageBox>([text, button](QMessageBox& box) {
      if (text != nullptr) *text = box.text();
      for (QAbstractButton* b : box.buttons()) {
        // With no name given, the first button in the accept role is taken. A given name must
        // equal the button's text exactly, mnemonic included: "&Remove" matches, "Remove" does
        // not.
        if (button.isEmpty() ? box.buttonRole(b) == QMessageBox::AcceptRole : b->text() == button) {
          return b->click();
        }
      }
      ADD_FAILURE() << "no button " << button.toStdString() << " in " << box.text().toStdString();
      box.close();
    });
  }
  // Turns true as soon as the last step is taken off the queue, which happens before that step
  // runs, not after it has finished.
  bool Done() const { return steps_.empty(); }

 private:
  // Handles at most one dialog per tick. While a step runs, running_ also hides from this object
  // any dialog opened from within that step; a test that needs to act on such a nested dialog must
  // bring its own timer.
  void Poll() {
    if (running_) return;  // a step may wait on a server, which handles events meanwhile
    QWidget* w = QApplication::activeModalWidget();
    if (w == nullptr || !w->isVisible()) return;
    running_ = true;
    if (steps_.empty()) {
      ADD_FAILURE() << "unexpected dialog \"" << w->windowTitle().toStdString() << "\"";
      w->close();
    } else {
      // Moved out and popped before the call, because the step may run an event loop of its own
      // and the queue should then already stand at the next dialog.
      Step step = std::move(steps_.front());
      steps_.pop_front();
      step(w);
    }
    running_ = false;
  }
  std::deque<Step> steps_;
  bool running_ = false;
  // Declared last so that it is destroyed first: its slot uses steps_ and running_ through the
  // captured this, and no tick may come once they are gone.
  QTimer timer_;
};

// The desktop keyring as a map, to see what reaches it (the real one is tested on its own).
class MapKeyring : public Keyring {
 public:
  bool Available(std::string&) override { return true; }
  // A missing key answers kNo and leaves both out and the error text untouched, so a caller can
  // tell "no entry" from an empty password.
  Found Read(const std::string& key, Secret& out, std::string&) override {
    auto it = entries.find(key);
    if (it == entries.end()) return Found::kNo;
    out = Secret(it->second);
    return Found::kYes;
  }
  bool Write(const std::string& key, const Secret& password, std::string&) override {
    // Kept as plain text so that a test can compare the entry with the typed password. Writing the
    // same key again replaces the entry.
    entries[key] = password.Text();
    return true;
  }
  bool Remove(const std::string& key, std::string&) override {
    entries.erase(key);
    return true;
  }
  std::map<std::string, std::string> entries;
};

// LDIF ends each record with a blank line, and the organization comes before the unit below it,
// since a directory takes no entry whose parent is missing. o=Test is also the suffix the servers
// are started with.
const char* kEntries =
    "dn: o=Test\nobjectClass: organization\no: Test\n\n"
    "dn: ou=Sales,o=Test\nobjectClass: organizationalUnit\nou: Sales\n\n";

class ConnectTest : public WindowTest {
 public:
  // One server is started for the whole suite and shared by its tests, so a test that changed its
  // entries or its certificate would be felt by the others. A test that needs a different server
  // starts its own.
  static void SetUpTestSuite() {
    slapd_ = new Slapd({.suffix = "o=Test", .ldif = kEntries, .tls = true, .reader = true});
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  // Points the fixture at the map, so passwords land where a test can look at them. The map is not
  // emptied here: a test that calls SetUp a second time keeps the entries it already has.
  void SetUp() override { keyring_ = &map_; }
  void TearDown() override {
    // The hooks were built on *form_ and *real_, so they go before the base class takes its turn
    // at cleaning up.
    connections_.reset();
    WindowTest::TearDown();
  }
  // After Start: the connection dialog's hooks, as the program adds them.
  Connections& Hooks() {
    // Built on first use and then reused until TearDown, so repeated calls within a test work on
    // the same object. It dereferences form_, so a window must have been created first.
    if (!connections_) connections_ = std::make_unique<Connections>(*form_, *real_);
    return *connections_;
  }
  std::string ConfigText() { return ReadFileText(dir_.Path() + "/client.ini"); }
  // The reader's tree over StartTLS, its password asked for.
  std::string PromptedTree() {
    return "[tree CORP]\nsource = " + slapd_->Url() + "\nstarttls = yes\nca_file = " +
           slapd_->CaFile() + "\nbind_dn = " + slapd_->ReaderDn() +
           "\n[connection]\ntree = CORP\nprimary = yes\n";
  }
  static std::function<void(PasswordPrompt&)> Answer(const std::string& password,
                                                     QString* problem = nullptr) {
    // Builds a step for Modals::Then that types the password and presses Enter. If problem is
    // given, it receives what the prompt complained about before anything was typed, so for a
    // second prompt that is the reason the first answer failed.
    return [password, problem](PasswordPrompt& p) {
      EXPECT_TRUE(p.windowTitle().contains("Password")) << p.windowTitle().toStdString();
      EXPECT_EQ(p.focusWidget(), p.Password) << "the password field has the focus";
      // A hidden label may still hold text, so only a visible one counts. An empty result means
      // that the user saw no complaint.
      if (problem != nullptr) *problem = p.Problem->isVisible() ? p.Problem->text() : QString();
      QTest::keyClicks(p.Password, QString::fromStdString(password));
      QTest::keyClick(p.Password, Qt::Key_Return);
      // This holds for a wrong password too: the prompt closes as accepted with whatever was
      // typed, and the server's refusal shows up as a further prompt.
      EXPECT_EQ(p.result(), QDialog::Accepted) << "Enter logs in";
      EXPECT_FALSE(p.isVisible());
    };
  }

  static Slapd* slapd_;
  MapKeyring map_;
  std::unique_ptr<Connections> connections_;
};
Slapd* ConnectTest::slapd_ = nullptr;

TEST_F(ConnectTest, ThePromptAsksUntilTheServerTakesThePassword) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // typed in turn; the last one is right
  } cases[] = {
      {"right at once", {Slapd::kPassword}},
      {"wrong, then right", {"not-the-password", Slapd::kPassword}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One slot per expected prompt, sized up front: the steps keep pointers into this vector,
    // which a later resize could leave dangling.
    std::vector<QString> problems(c.answers.size());
    {
      Modals modals;
      for (size_t i = 0; i < c.answers.size(); ++i) {
        // The index is captured by value because the loop has moved on by the time the step runs.
        // The rest is captured by reference and outlives the Modals.
        modals.Then<PasswordPrompt>([&, i](PasswordPrompt& p) {
          QStringList labels;
          for (QLabel* l : p.findChildren<QLabel*>()) labels << l->text();
          EXPECT_TRUE(labels.contains("CORP"));
          EXPECT_TRUE(labels.contains(QString::fromStdString(slapd_->Url())));
          EXPECT_TRUE(labels.contains(QString::fromStdString(slapd_->ReaderDn())));
          // Answer only returns the step; the second pair of parentheses runs it on this prompt at
          // once.
          Answer(c.answers[i], &problems[i])(p);
        });
      }
      Start(PromptedTree(), {});
      EXPECT_TRUE(modals.Done());
    }
    EXPECT_EQ(Current(), "o=Test");
    EXPECT_EQ(form_->EditMyName->text(), "cn=reader.o=Test");
    EXPECT_TRUE(problems.front().isEmpty()) << "the first prompt names no problem";
    if (problems.size() > 1) {
      EXPECT_TRUE(problems[1].contains("Invalid credentials")) << problems[1].toStdString();
    }
    EXPECT_EQ(ConfigText().find(Slapd::kPassword), std::string::npos);
    // The test framework calls these once per test, not per case, so each case cleans up by hand.
    // The closing SetUp leaves a prepared fixture for the framework's own TearDown after the last
    // case.
    TearDown();
    SetUp();
  }
}

TEST_F(ConnectTest, ACancelledPromptFailsTheSwitchAndPickingTheTreeAsksAgain) {
  {
    // Called off by the user: no error box, the notice says it was cancelled.
    Modals modals;
    modals.Then<PasswordPrompt>([](PasswordPrompt& p) { p.reject(); });
    Start(PromptedTree(), {});
  }
  QString tree;
  // The return value is the error of the failed switch, and the name of the tree it was for comes
  // back through the argument, which the notice text below then uses.
  EXPECT_EQ(form_->FailedSwitch(tree), kErrLoginCancelled);
  EXPECT_EQ(form_->NoticeText->text(), "Opening tree " + tree +
                                           " was cancelled at the password prompt.");
  EXPECT_TRUE(form_->NoticeRetry->isVisible());
  EXPECT_TRUE(form_->StartFailed());
  EXPECT_EQ(form_->ListBoxContainers->Model().rowCount(), 0);

  // Picking the failed tree again in the tree box tries it again.
  Hooks();  // as the program has them
  Modals modals;
  modals.Then<PasswordPrompt>(Answer(Slapd::kPassword));
  // The index does not change here, so a signal for a changed index would not come. activated is
  // what a combo box sends when the user picks an entry, even the one already shown.
  emit form_->ComboBoxTrees->activated(form_->ComboBoxTrees->currentIndex());
  EXPECT_TRUE(modals.Done());
  EXPECT_EQ(Current(), "o=Test");
  // The URL says ldap://; the tooltip says how it is protected all the same.
  EXPECT_TRUE(form_->ComboBoxTrees->toolTip().endsWith(", encrypted with StartTLS"))
      << form_->ComboBoxTrees->toolTip().toStdString();
}

// Two trees, the second picked and its prompt called off: the window stays whole on the first.
TEST_F(ConnectTest, APromptCalledOffOnASwitchLeavesTheWindowOnTheTreeShown) {
  std::string config = PromptedTree();
  // Cuts the 14 characters of "primary = yes\n" (7 + 3 + 3 and the line end) out of CORP's
  // connection, so that ACME, added below as primary, is the tree opened at the start.
  config.replace(config.find("primary = yes\n"), 14, "");
  Start("[tree ACME]\nsource = acme.ldif\ndefault_context = o=Acme\nuser = cn=Admin.o=Acme\n" +
            config + "[connection]\ntree = ACME\nprimary = yes\n",
        {{"acme.ldif", AcmeLdif()}});
  Hooks();
  ASSERT_EQ(Current(), "o=Acme");
  {
    Modals modals;  // a box would fail the test: there is none
    modals.Then<PasswordPrompt>([](PasswordPrompt& p) { QTest::keyClick(&p, Qt::Key_Escape); });
    int corp = form_->ComboBoxTrees->findText("CORP");
    // Setting the index from code sends no activated signal, so a user's choice takes both calls:
    // the box first shows CORP, then the signal starts the switch. After the cancelled prompt the
    // box must have gone back to ACME by itself.
    form_->ComboBoxTrees->setCurrentIndex(corp);
    emit form_->ComboBoxTrees->activated(corp);
  }
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "ACME");
  EXPECT_EQ(Current(), "o=Acme");
  EXPECT_EQ(form_->EditMyName->text(), "cn=Admin.o=Acme");
  EXPECT_EQ(form_->ListBoxContainers->Model().rowCount(), 3);
  EXPECT_EQ(form_->NoticeText->text(), "Opening tree CORP was cancelled at the password prompt. "
                                       "The window still shows ACME.");
  EXPECT_TRUE(form_->RetryAction->isEnabled());
  Modals modals;
  modals.Then<PasswordPrompt>(Answer(Slapd::kPassword));
  // The retry goes to CORP, the tree whose switch failed, not to ACME, which the window still
  // shows.
  form_->RetryAction->trigger();
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "CORP");
  EXPECT_EQ(Current(), "o=Test");
  EXPECT_FALSE(form_->Notice->isVisible());
}

TEST_F(ConnectTest, TheDialogTestsSavesEditsAndRemovesATree) {
  // The comments and the uneven spacing are there on purpose: the checks below compare this text
  // character by character, so a save that reformatted the user's file would fail.
  const std::string kept =
      "# my directories\n[tree ACME]   ; the lab\nsource = acme.ldif\n"
      "[connection]\ntree = ACME\nprimary = yes\n";
  Start(kept, {{"acme.ldif", AcmeLdif()}});
  QString wrong, right, fetched;
  {
    Modals modals;
    modals.Then<ConnectDialog>([&](ConnectDialog& d) {
      EXPECT_TRUE(d.windowTitle().contains("Connect"));
      d.TreeName->setText("CORP");
      d.Host->setText(QString::fromStdString(slapd_->Url()));
      emit d.Host->editingFinished();  // a URL fills host and port
      EXPECT_EQ(d.Host->text(), "127.0.0.1");
      EXPECT_EQ(d.Port->value(), slapd_->Port());
      d.EncryptionBox->setCurrentIndex(ConnectDialog::kStartTls);
      d.CaFile->setText(QString::fromStdString(slapd_->CaFile()));
      d.LoginBox->setCurrentIndex(ConnectDialog::kPasswordLogin);
      d.LoginName->setText(QString::fromStdString(slapd_->ReaderDn()));
      d.Password->setText("not-the-password");
      d.Test->click();
      // Can be read on the next line because the click returns only when the connection test has
      // ended; events are handled in the meantime.
      wrong = d.Result->text();
      d.Password->setText(Slapd::kPassword);
      d.Test->click();
      right = d.Result->text();
      d.Fetch->click();
      // Fetch fills the base box with what the server names as its suffixes, so the first item
      // should be o=Test. The test picks no base itself, yet the saved file has to name it.
      fetched = d.Base->itemText(0);
      d.Remember->setChecked(true);
      d.Buttons->button(QDialogButtonBox::Ok)->click();
    });
    // The result tells how the dialog ended: true when it was left with OK and the tree was saved,
    // false when it was cancelled.
    EXPECT_TRUE(Hooks().OpenDialog());
  }
  EXPECT_TRUE(wrong.contains("refused the login")) << wrong.toStdString();
  // As typed, not in the dotted form the server's answer is turned into.
  EXPECT_TRUE(right.contains("logged in as " + QString::fromStdString(slapd_->ReaderDn()) + "."))
      << right.toStdString();
  EXPECT_EQ(fetched, "o=Test");

  // Saved beside what was there; the password went to the keyring, not the file.
  std::string text = ConfigText();
  // Searching backwards from position 0 can match only at the very start, so this reads "the file
  // begins with the old text". The new sections must have been added after it.
  EXPECT_EQ(text.rfind(kept, 0), 0u) << text;
  EXPECT_EQ(text.find(Slapd::kPassword), std::string::npos) << text;
  EXPECT_NE(text.find("password = keyring"), std::string::npos) << text;
  EXPECT_NE(text.find("base = o=Test"), std::string::npos) << text;
  // A missing entry would be created empty by the index operator, and the comparison would then
  // fail as it should.
  EXPECT_EQ(map_.entries[KeyringKey("CORP", slapd_->ReaderDn())], Slapd::kPassword);
  ClientConfig parsed;
  std::string error;
  ASSERT_EQ(ParseClientConfig(text, "client.ini", dir_.Path(), parsed, error), kOk) << error;
  ASSERT_EQ(parsed.trees.size(), 2u);
  // Index 1 is CORP, as the new section was written after ACME's.
  EXPECT_EQ(parsed.trees[1].password, PasswordSource::kKeyring);
  // Shown at once, and opened with the keyring's password.
  EXPECT_GE(form_->ComboBoxTrees->findText("CORP"), 0);
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "CORP");
  EXPECT_EQ(Current(), "o=Test");
  EXPECT_EQ(form_->EditMyName->text(), "cn=reader.o=Test");

  // Edited: the fields come from the file, the change goes back in place.
  {
    Modals modals;
    modals.Then<ConnectDialog>([&](ConnectDialog& d) {
      EXPECT_EQ(d.LoginName->text().toStdString(), slapd_->ReaderDn());
      EXPECT_TRUE(d.Remember->isChecked());
      EXPECT_EQ(d.Base->currentText(), "o=Test");
      d.Base->setEditText("ou=Sales,o=Test");
      d.Buttons->button(QDialogButtonBox::Ok)->click();
    });
    // With a name given, the dialog edits that tree instead of adding one. Both saves must leave
    // the kept text at the head of the file.
    EXPECT_TRUE(Hooks().OpenDialog("CORP"));
  }
  text = ConfigText();
  EXPECT_EQ(text.rfind(kept, 0), 0u) << text;
  EXPECT_NE(text.find("base = ou=Sales,o=Test"), std::string::npos) << text;
  // The file keeps the comma form ou=Sales,o=Test while the window shows the same name with a dot.
  EXPECT_EQ(Current(), "ou=Sales.o=Test");

  // Removed, with its keyring entry; the file is as it was before.
  {
    Modals modals;
    modals.ThenBox(nullptr, "&Remove");
    EXPECT_TRUE(Hooks().RemoveTree("CORP"));
  }
  // Compared whole, not searched: both the tree's section and its connection must be gone, along
  // with any blank lines the save had added.
  EXPECT_EQ(ConfigText(), kept);
  EXPECT_TRUE(map_.entries.empty());
  EXPECT_EQ(form_->ComboBoxTrees->findText("CORP"), -1);
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "ACME");
}

TEST_F(ConnectTest, APasswordTypedButNotRememberedServesTheFirstLoginWithoutAPrompt) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  {
    Modals modals;  // any password prompt would be a dialog no step expects
    modals.Then<ConnectDialog>([&](ConnectDialog& d) {
      d.TreeName->setText("CORP");
      d.Host->setText(QString::fromStdString(slapd_->SecureUrl()));
      emit d.Host->editingFinished();
      d.CaFile->setText(QString::fromStdString(slapd_->CaFile()));
      d.LoginName->setText(QString::fromStdString(slapd_->ReaderDn()));
      d.Password->setText(Slapd::kPassword);
      d.Buttons->button(QDialogButtonBox::Ok)->click();
    });
    EXPECT_TRUE(Hooks().OpenDialog());
  }
  EXPECT_EQ(form_->EditMyName->text(), "cn=reader.o=Test");
  std::string text = ConfigText();
  // Not even a password key may be written. Together with the empty keyring this shows that the
  // typed password was merely held for the login that followed.
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  EXPECT_TRUE(map_.entries.empty());
}

TEST_F(ConnectTest, TheDialogOpensFromCtrlNAndFromBothMenus) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  Connections& hooks = Hooks();
  // Ctrl+N wherever the focus is in the window.
  for (QWidget* focus : std::initializer_list<QWidget*>{form_->ListBoxObjects, form_->Button1,
                                                        form_->ComboBoxTrees->lineEdit()}) {
    Modals modals;
    modals.Then<ConnectDialog>([](ConnectDialog& d) {
      EXPECT_TRUE(d.windowTitle().contains("Connect"));
      d.reject();
    });
    form_->activateWindow();
    // Shortcuts act in the active window, and activation arrives through events, so the key may be
    // sent only after this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    focus->setFocus();
    QTest::keyClick(focus, Qt::Key_N, Qt::ControlModifier);
    EXPECT_TRUE(modals.Done()) << focus->metaObject()->className();
  }
  // The container list's popup keeps its own entries first (the report's among them), then
  // offers the dialog.
  QList<QAction*> popup = form_->PopupMenu1->actions();
  ASSERT_EQ(popup.size(), 6);
  EXPECT_EQ(popup[0], form_->Gointocontainer1);
  EXPECT_EQ(popup[3], form_->SubtreeReport1);
  EXPECT_TRUE(popup[4]->isSeparator());
  EXPECT_EQ(popup[5], hooks.ConnectAction);
  // The tree box's menu: the dialog, and editing or removing a tree of the user's file only.
  std::unique_ptr<QMenu> menu(hooks.TreeBoxMenu());
  EXPECT_TRUE(menu->actions().contains(hooks.ConnectAction));
  EXPECT_TRUE(menu->actions().contains(hooks.EditAction));
  EXPECT_TRUE(hooks.EditAction->isEnabled()) << "ACME is in the user's file";
}

TEST_F(ConnectTest, AfterAFailedStartTheDialogCreatesTheFileAndTheTreeOpens) {
  std::string path = dir_.Path() + "/conf/client.ini";  // not there yet
  QString startBox;
  {
    // The box about the unreadable file comes up during start, before there are any hooks, so it
    // is closed and recorded here.
    BoxCloser boxes;
    Create(ConfigLocation{ConfigLocation::Kind::kFile, path});
    form_->show();
    ASSERT_EQ(boxes.seen.size(), 1u);
    startBox = boxes.seen[0].text;
  }
  EXPECT_TRUE(startBox.contains("cannot be read")) << startBox.toStdString();
  EXPECT_TRUE(form_->StartFailed());
  EXPECT_EQ(form_->EditCurrentContainer->text(), "");
  // No Modals is alive at this point, so the call must open no dialog: nothing would close it and
  // the test would hang.
  Hooks().OfferAfterStart();  // nothing to offer but what the notice line holds
  EXPECT_EQ(form_->NoticeText->text(),
            QString::fromUtf8("No directory tree is configured: Connect\u2026 (Ctrl+N) adds one."));
  ASSERT_TRUE(form_->NoticeConnect->isVisible());
  Modals modals;
  modals.Then<ConnectDialog>([&](ConnectDialog& d) {
    d.TreeName->setText("LAB");
    d.Host->setText("127.0.0.1");
    d.Port->setValue(slapd_->Port());
    d.EncryptionBox->setCurrentIndex(ConnectDialog::kNoEncryption);
    d.LoginBox->setCurrentIndex(ConnectDialog::kAnonymousLogin);
    d.Buttons->button(QDialogButtonBox::Ok)->click();
  });
  // The click returns after the dialog it opens has been filled in, accepted and closed, so the
  // new tree can be checked directly below.
  QTest::mouseClick(form_->NoticeConnect, Qt::LeftButton);
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "LAB");
  EXPECT_FALSE(form_->Notice->isVisible()) << "a tree of the user's opened";
  EXPECT_EQ(Current(), "o=Test");
  EXPECT_TRUE(form_->Button1->isEnabled());
}

TEST_F(ConnectTest, TheDemoTreesStayBesideATreeAddedToIt) {
  // The built-in demo configuration is no file to write to, so this variable names the file in
  // which an added tree is saved. It is unset again after the dialog, so later tests in the
  // process do not see it.
  setenv("QUILLMERE_CLIENT_CONFIG", (dir_.Path() + "/user.ini").c_str(), 1);
  Create(ConfigLocation{ConfigLocation::Kind::kBuiltIn, kDemoConfigName});
  // Counted rather than written as a number, so the check for exactly one more tree holds even if
  // the demo gains another.
  int demoTrees = form_->ComboBoxTrees->count();
  ASSERT_GE(demoTrees, 2);
  Hooks();
  EXPECT_TRUE(form_->NoticeText->text().contains("demo directory"))
      << form_->NoticeText->text().toStdString();
  {
    Modals modals;
    modals.Then<ConnectDialog>([&](ConnectDialog& d) {
      d.TreeName->setText("LAB");
      d.Host->setText(QString::fromStdString(slapd_->SecureUrl()));
      emit d.Host->editingFinished();
      d.CaFile->setText(QString::fromStdString(slapd_->CaFile()));
      d.LoginBox->setCurrentIndex(ConnectDialog::kAnonymousLogin);
      d.Buttons->button(QDialogButtonBox::Ok)->click();
    });
    EXPECT_TRUE(Hooks().OpenDialog());
  }
  unsetenv("QUILLMERE_CLIENT_CONFIG");
  EXPECT_EQ(form_->ComboBoxTrees->count(), demoTrees + 1);
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "LAB");
  EXPECT_FALSE(form_->Notice->isVisible()) << "a tree of the user's: no longer only the demo";
  EXPECT_EQ(Current(), "o=Test");
  EXPECT_NE(ReadFileText(dir_.Path() + "/user.ini").find("source = " + slapd_->SecureUrl()),
            std::string::npos);
}

TEST_F(ConnectTest, AnUntrustedCertificateIsShownAndTrustedOnlyWhenTheUserSaysSo) {
  QString error;
  {
    Modals modals;
    modals.ThenBox(&error);
    Start("# corp\n[tree CORP]\nsource = " + slapd_->SecureUrl() +
              "\n[connection]\ntree = CORP\nprimary = yes\n",
          {});
  }
  EXPECT_TRUE(error.contains("not trusted")) << error.toStdString();
  EXPECT_TRUE(error.startsWith("Error")) << "the switch's box keeps its text";

  // Cancel trusts nothing.
  {
    Modals modals;
    modals.ThenBox(nullptr, "&Show certificate\u2026");
    modals.Then<CertificateDialog>([](CertificateDialog& d) { d.reject(); });
    // The failed start is still there to be offered after a cancel, which is why the same call can
    // be made a second time below.
    Hooks().OfferAfterStart();
  }
  EXPECT_EQ(ConfigText().find("ca_file"), std::string::npos);

  QString details;
  {
    Modals modals;
    modals.ThenBox(nullptr, "&Show certificate\u2026");
    modals.Then<CertificateDialog>([&](CertificateDialog& d) {
      details = d.Details->text();
      // Inside a lambda an ASSERT leaves just the lambda, not the test. The dialog would then
      // still be open, and the next poll, finding no step left, would report and close it.
      ASSERT_NE(d.Trust, nullptr);
      d.Trust->click();
    });
    Hooks().OfferAfterStart();
  }
  for (const char* part : {"Subject:", "Issuer:", "Valid from:", "Valid until:", "SHA-256:",
                           "127.0.0.1"}) {
    EXPECT_TRUE(details.contains(part)) << part;
  }
  std::string text = ConfigText();
  // The name is relative, and the file it names lies in the same directory as the configuration.
  EXPECT_NE(text.find("ca_file = trusted-CORP.pem"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("# corp\n", 0), 0u);
  EXPECT_NE(ReadFileText(dir_.Path() + "/trusted-CORP.pem").find("BEGIN CERTIFICATE"),
            std::string::npos);
  EXPECT_EQ(Current(), "o=Test") << "the trusted server opens";
}

TEST_F(ConnectTest, ACertificateForAnotherHostIsShownButNotOfferedForTrust) {
  // Needs a server of its own, as the shared one's certificate does name 127.0.0.1. Its authority
  // is given as ca_file below, so the host name is the one thing left to object to.
  Slapd misnamed({.suffix = "o=Test", .ldif = kEntries, .tls = true, .certForOtherHost = true});
  std::string config = "[tree CORP]\nsource = " + misnamed.SecureUrl() +
                       "\nca_file = " + misnamed.CaFile() +
                       "\n[connection]\ntree = CORP\nprimary = yes\n";
  QString error, verdict;
  {
    Modals modals;
    modals.ThenBox(&error);
    Start(config, {});
  }
  EXPECT_TRUE(error.contains("does not name the host")) << error.toStdString();
  {
    Modals modals;
    modals.ThenBox(nullptr, "&Show certificate\u2026");
    modals.Then<CertificateDialog>([&](CertificateDialog& d) {
      // Trust is a null pointer when trusting is not on offer, so code that clicks it has to check
      // first.
      EXPECT_EQ(d.Trust, nullptr);
      verdict = d.Verdict->text();
      d.reject();
    });
    Hooks().OfferAfterStart();
  }
  EXPECT_TRUE(verdict.contains("another host")) << verdict.toStdString();
  EXPECT_EQ(ConfigText(), config);
}

// Trusting a certificate in the connection dialog writes nothing until OK (Cancel leaves no
// trust behind; the test run before uses a copy of the dialog's own), and then pins it: the tree's
// own file, under a name no other tree's can take, and the certificate's fingerprint.
TEST_F(ConnectTest, TheDialogTrustsACertificateOnlyOnOkAndPinsIt) {
  const std::string kept = "[tree ACME]\nsource = acme.ldif\n[connection]\ntree = ACME\nprimary = yes\n";
  Start(kept, {{"acme.ldif", AcmeLdif()}});
  // Reads the directory anew on each call, so it can be asked both while the dialog is open and
  // after it has closed.
  auto trustedFiles = [&] {
    QStringList files = QDir(QString::fromStdString(dir_.Path())).entryList({"trusted-*"});
    return files.join(" ").toStdString();
  };
  // Cancel comes first, in the same window and directory. The empty file list found in the OK
  // round therefore also proves that the cancelled round left nothing behind.
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    QString before, after, verdict;
    std::string filesBeforeOk;
    Modals modals;
    modals.Then<ConnectDialog>([&](ConnectDialog& d) {
      // The colon would be awkward in a file name; it is written as %3A, its ASCII code in hex, so
      // A:B is stored as trusted-A%3AB.pem and cannot clash with a tree whose name differs.
      d.TreeName->setText("A:B");
      d.Host->setText(QString::fromStdString(slapd_->Url()));
      emit d.Host->editingFinished();
      d.EncryptionBox->setCurrentIndex(ConnectDialog::kStartTls);
      d.Test->click();
      before = d.Result->text();
      // The certificate view opens from within the dialog: trusted from a timer of its own.
      QTimer trust;
      QObject::connect(&trust, &QTimer::timeout, [&] {
        auto* view = qobject_cast<CertificateDialog*>(QApplication::activeModalWidget());
        // The timer starts before the view is opened, and until then the active dialog is the
        // connection dialog itself, so early ticks find nothing to do.
        if (view == nullptr) return;
        verdict = view->WhatIsTrusted->text();
        if (view->Trust != nullptr) {
          view->Trust->click();
        } else {
          view->reject();
        }
      });
      trust.start(5);
      // Blocks until the timer has closed the certificate view. The result read afterwards already
      // says "Connected" without another click on Test, so trusting the certificate repeats the
      // test.
      d.ShowCertificate->click();
      trust.stop();
      after = d.Result->text();
      filesBeforeOk = trustedFiles();
      if (ok) {
        d.Buttons->button(QDialogButtonBox::Ok)->click();
      } else {
        d.reject();
      }
    });
    EXPECT_EQ(Hooks().OpenDialog(), ok);
    EXPECT_TRUE(before.contains("not trusted")) << before.toStdString();
    EXPECT_TRUE(after.contains("Connected")) << after.toStdString();
    EXPECT_TRUE(verdict.contains("pinned")) << verdict.toStdString();
    EXPECT_EQ(filesBeforeOk, "") << "written before OK";
  }
  std::string text = ConfigText();
  EXPECT_EQ(trustedFiles(), "trusted-A%3AB.pem");
  EXPECT_NE(text.find("ca_file = trusted-A%3AB.pem"), std::string::npos) << text;
  ClientConfig parsed;
  std::string error;
  ASSERT_EQ(ParseClientConfig(text, "client.ini", dir_.Path(), parsed, error), kOk) << error;
  ASSERT_EQ(parsed.trees.size(), 2u);
  EXPECT_EQ(parsed.trees[1].pins.size(), 1u) << text;
  TreeConfig probe = parsed.trees[1];
  ServerCertificate cert;
  ASSERT_EQ(FetchServerCertificate(probe, NoHooks().waits, cert, error), kOk) << error;
  // Asks the running server for its certificate and compares fingerprints, so the pin is shown to
  // belong to this very certificate and not merely to be present.
  EXPECT_EQ(parsed.trees[1].pins, std::vector<std::string>{cert.sha256});
  EXPECT_TRUE(cert.trusted) << cert.problem;
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// A certificate trusted once serves every name it lists: the tree reached by 127.0.0.1 and by
// localhost (which resolves to ::1 first, where nothing listens) alike.
TEST_F(ConnectTest, ATrustedCertificateServesEveryNameItLists) {
  std::string url = slapd_->SecureUrl();
  std::string port = url.substr(url.rfind(':') + 1);
  {
    Modals modals;
    modals.ThenBox(nullptr);
    Start("[tree CORP]\nsource = ldaps://localhost:" + port +
              "\n[connection]\ntree = CORP\nprimary = yes\n",
          {});
  }
  QString names, trusted;
  {
    Modals modals;
    modals.ThenBox(nullptr, "&Show certificate\u2026");
    modals.Then<CertificateDialog>([&](CertificateDialog& d) {
      names = d.Details->text();
      trusted = d.WhatIsTrusted->text();
      ASSERT_NE(d.Trust, nullptr);
      d.Trust->click();
    });
    Hooks().OfferAfterStart();
  }
  EXPECT_TRUE(names.contains("localhost, 127.0.0.1")) << names.toStdString();
  EXPECT_TRUE(trusted.contains("this certificate alone")) << trusted.toStdString();
  EXPECT_EQ(Current(), "o=Test") << form_->NoticeText->toolTip().toStdString();

  // By a name where nothing listens (neither ::1 nor 127.0.0.1), the test says it is unreachable.
  int closed = 0;
  {
    // Port 0 lets the system pick a free port. The listener goes away at the end of the block,
    // leaving a number that was valid a moment ago and where nothing answers now.
    LoopbackListener gone(0, std::chrono::seconds(5), "a port to close");
    closed = gone.Port();
  }
  QString result;
  Modals modals;
  modals.Then<ConnectDialog>([&](ConnectDialog& d) {
    d.TreeName->setText("NOWHERE");
    d.Host->setText("localhost");
    d.EncryptionBox->setCurrentIndex(ConnectDialog::kLdaps);
    d.Port->setValue(closed);
    d.LoginBox->setCurrentIndex(ConnectDialog::kAnonymousLogin);
    d.Test->click();
    result = d.Result->text();
    d.reject();
  });
  EXPECT_FALSE(Hooks().OpenDialog());
  EXPECT_EQ(result, "Failed: the directory server cannot be reached.");
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// A server that takes the connection and never answers: Stop, or Esc, ends the test, and the
// dialog stays with what was typed.
TEST_F(ConnectTest, StopAndEscEndARunningTestAndTheDialogStays) {
  // Declared outside the loop to serve all three cases. Its 120 seconds are far longer than a case
  // should take, so a test that ends quickly was ended by the stop and not by the server going
  // away.
  LoopbackListener silent(0, std::chrono::seconds(120), "a server that never answers");
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  struct Case {
    const char* name;
    std::function<void(ConnectDialog&)> stop;
  } cases[] = {
      {"Esc", [](ConnectDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"the Stop button", [](ConnectDialog& d) { d.Test->click(); }},
      {"Cancel", [](ConnectDialog& d) { d.Buttons->button(QDialogButtonBox::Cancel)->click(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString caption, result, fieldError;
    // Both start as the opposite of what is expected below, so a stopper that never fired, or a
    // step that broke off early, cannot pass unnoticed.
    bool okDuring = true, shownAfter = false;
    Modals modals;
    modals.Then<ConnectDialog>([&](ConnectDialog& d) {
      d.TreeName->setText("SILENT");
      d.Host->setText("127.0.0.1");
      d.EncryptionBox->setCurrentIndex(ConnectDialog::kLdaps);
      d.Port->setValue(silent.Port());
      d.LoginBox->setCurrentIndex(ConnectDialog::kAnonymousLogin);
      QTimer stopper;
      int ticks = 0;
      QObject::connect(&stopper, &QTimer::timeout, [&] {
        // Acts exactly once, on the 20th tick of 5 ms, about 100 ms into the running test; ticks
        // before and after it do nothing.
        if (++ticks != 20) return;
        caption = d.Test->text();
        okDuring = d.Buttons->button(QDialogButtonBox::Ok)->isEnabled();
        // While a test runs, the same button reads "&Stop", so clicking Test a second time is how
        // the Stop case ends it. Cancel, too, must end just the running test and not the dialog.
        c.stop(d);
      });
      stopper.start(5);
      // Returns only when the test is over, which here means after the stopper, fired by the
      // events handled during the wait, has stopped it.
      d.Test->click();
      stopper.stop();
      result = d.Result->text();
      shownAfter = d.isVisible();
      // A field's problem is told by the field's name, not by the configuration's key.
      d.CaFile->setText("relative\nbroken");
      d.Test->click();
      fieldError = d.Result->text();
      d.reject();
    });
    EXPECT_FALSE(Hooks().OpenDialog());
    EXPECT_EQ(caption, "&Stop");
    EXPECT_FALSE(okDuring);
    EXPECT_EQ(result, "Stopped: the test was stopped before it ended.");
    EXPECT_TRUE(shownAfter) << "the dialog was thrown away";
    EXPECT_TRUE(fieldError.contains("\"CA file\"")) << fieldError.toStdString();
    EXPECT_FALSE(fieldError.contains("ca_file")) << fieldError.toStdString();
  }
}

}  // namespace
}  // namespace qm::test
