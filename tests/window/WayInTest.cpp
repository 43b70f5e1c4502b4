// The window's way in: its menu bar and notice line, where the keys start and what they do in the
// container list, and what the window shows when a tree does not open.
#include <QMenuBar>

#include "ReportWindow.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

// ACME (primary) and GLOBEX open; BROKEN's LDIF file is not there until a test writes it.
std::string ThreeTrees() {
  // ACME's connection stands last and is the one marked primary, so a window that starts on ACME
  // got there by the mark and not by the order of the connections.
  return "[tree ACME]\nsource = acme.ldif\ndefault_context = o=Acme\nuser = cn=Admin.o=Acme\n"
         "[tree GLOBEX]\nsource = globex.ldif\n"
         "[tree BROKEN]\nsource = broken.ldif\n"
         "[connection]\ntree = GLOBEX\n[connection]\ntree = BROKEN\n"
         "[connection]\ntree = ACME\nprimary = yes\n";
}

class WayInTest : public WindowTest {
 protected:
  void StartThree() {
    // BROKEN is configured but gets no file here, so the workstation starts and only opening that
    // tree fails.
    Start(ThreeTrees(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  }
  // Picks `tree` in the tree box as a user does from its list.
  void Pick(const QString& tree) {
    TComboBox* box = form_->ComboBoxTrees;
    int index = box->findText(tree);
    // An ASSERT in a helper leaves only the helper. The calling test goes on, with the failure
    // recorded and nothing picked.
    ASSERT_GE(index, 0) << tree.toStdString();
    // Setting the index from code does not emit activated(), which Qt keeps for a choice made by
    // the user. It is emitted by hand, after the index, so a handler already finds the new tree in
    // the box.
    box->setCurrentIndex(index);
    emit box->activated(index);
  }
  QString Selected() {
    int row = form_->ListBoxContainers->ItemIndex();
    // With no row selected the index is negative, which at() does not accept; a null string stands
    // for that case.
    return row < 0 ? QString() : Items(form_->ListBoxContainers).at(row);
  }
  // The window shows ACME's o=Acme as it did at the start, whole.
  void ExpectOnAcme() {
    EXPECT_EQ(form_->ComboBoxTrees->currentText(), "ACME");
    EXPECT_EQ(Current(), "o=Acme");
    EXPECT_EQ(form_->EditMyName->text(), "cn=Admin.o=Acme");
    // Row 0 is the way up and the containers follow. cn=Admin also lies in o=Acme, but it is no
    // container and so must not appear.
    EXPECT_EQ(Items(form_->ListBoxContainers), (QStringList{"[ .. ]", "ou=Empty", "ou=Sales"}));
    char tree[kNameBufferSize] = {};
    // The fields could show ACME while the shared context had already moved to another tree.
    // Asking the client itself catches such a half-done switch.
    ASSERT_EQ(Client().DirGetContext(SharedContext, kCtxTreeName, tree), 0);
    EXPECT_STREQ(tree, "ACME");
  }
};

TEST_F(WayInTest, TheMenuBarHoldsEveryCommandWithItsKeys) {
  StartThree();
  TMainForm& f = *form_;
  QStringList menus;
  for (QAction* a : f.MenuBar->actions()) menus << a->text();
  // text() keeps the ampersands, so this also fixes the Alt keys of the menus.
  EXPECT_EQ(menus, (QStringList{"C&onnection", "&View", "&Help"}));
  struct Entry {
    QAction* action;
    QKeySequence key;
  };
  // The order here is the order expected in the menu. An empty key sequence means that the command
  // must have no shortcut.
  std::vector<Entry> connection{{f.ConnectAction, QKeySequence(Qt::CTRL | Qt::Key_N)},
                                {f.EditAction, {}},
                                {f.RetryAction, QKeySequence(Qt::Key_F5)},
                                {f.RemoveAction, {}},
                                {f.QuitAction, QKeySequence(Qt::CTRL | Qt::Key_Q)}};
  QList<QAction*> shown;
  for (QAction* a : f.ConnectionMenu->actions()) {
    if (!a->isSeparator()) shown << a;
  }
  // Has to hold before the loop, which indexes both lists by the same i.
  ASSERT_EQ(shown.size(), static_cast<qsizetype>(connection.size()));
  for (size_t i = 0; i < connection.size(); ++i) {
    EXPECT_EQ(shown[i], connection[i].action) << i;
    EXPECT_EQ(shown[i]->shortcut(), connection[i].key) << shown[i]->text().toStdString();
    EXPECT_FALSE(shown[i]->text().isEmpty());
  }
  // The View menu may hold other commands as well; the Help menu is compared whole.
  EXPECT_TRUE(f.viewMenu->actions().contains(f.SubtreeReport1));
  EXPECT_EQ(f.HelpMenu->actions(), (QList<QAction*>{f.KeysAction, f.AboutAction}));
  // Nothing failed: nothing to retry.
  EXPECT_FALSE(f.RetryAction->isEnabled());

  // The report's key works wherever the focus is, not only in the list.
  f.activateWindow();
  // Setting the focus and matching a shortcut both need an active window, so the test waits for
  // that before it sends a key.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  f.EditMyName->setFocus();
  QTest::keyClick(f.EditMyName, Qt::Key_R, Qt::ControlModifier);
  auto* report = f.findChild<ReportWindow*>();
  ASSERT_NE(report, nullptr);
  report->close();
}

TEST_F(WayInTest, KeysStartOnARowOfTheContainerListThenGoInAndUp) {
  StartThree();
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  TListBox* list = form_->ListBoxContainers;
  EXPECT_EQ(QApplication::focusWidget(), list);
  EXPECT_EQ(Selected(), "ou=Empty") << "the first container below, not [ .. ]";
  // From row 1, ou=Empty, down to row 2, ou=Sales.
  QTest::keyClick(list, Qt::Key_Down);
  ASSERT_EQ(Selected(), "ou=Sales");
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(Current(), "ou=Sales.o=Acme");
  list->SetItemIndex(Items(list).indexOf("ou=North"));
  // The keypad's Enter is a different key code from Return, so it is tried on its own.
  QTest::keyClick(list, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(Current(), "ou=North.ou=Sales.o=Acme");
  // Up, with the container come from selected, to the root and no further.
  struct Up {
    const char* to;
    const char* selected;
  } ups[] = {{"ou=Sales.o=Acme", "ou=North"}, {"o=Acme", "ou=Sales"}, {"[root]", "o=Acme"},
             {"[root]", "o=Acme"}};
  // Each Backspace starts where the one before ended. The fourth is pressed at [root] already and
  // must change neither the place nor the selection.
  for (const Up& up : ups) {
    QTest::keyClick(list, Qt::Key_Backspace);
    EXPECT_EQ(Current(), up.to);
    EXPECT_EQ(Selected(), up.selected) << up.to;
  }
}

TEST_F(WayInTest, ATreeThatDoesNotOpenLeavesTheWindowWhollyOnTheTreeShown) {
  StartThree();
  struct Case {
    const char* name;
    std::function<void()> fail;  // arms a fault, if the case needs one
    QString tree;
    QString notice;
  } cases[] = {
      {"its file cannot be read", {}, "BROKEN",
       "Tree BROKEN did not open: an LDIF file of the configuration cannot be read. The window "
       "still shows ACME."},
      {"it opened but its container could not be read (half-way)",
       [this] {
         // Calls are counted from the client's creation and the start has made some, so the count
         // so far plus one names the next call, the one made for GLOBEX.
         fault_->FailOn(DirOp::kDirGetDefaultNameContext,
                        fault_->Calls(DirOp::kDirGetDefaultNameContext) + 1, kErrServerDown);
       },
       "GLOBEX",
       "Tree GLOBEX did not open: the directory server cannot be reached. The window still "
       "shows ACME."},
  };
  // The cases share one window. The second begins with the first one's notice still up, and on
  // ACME only because the first failure left it there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the pick, since its timer must close the box while Pick is still running; a new
    // one for each case starts the count at zero.
    BoxCloser boxes;
    if (c.fail) c.fail();
    Pick(c.tree);
    EXPECT_EQ(boxes.seen.size(), 1u);
    ExpectOnAcme();
    EXPECT_TRUE(form_->Notice->isVisible());
    EXPECT_EQ(form_->NoticeText->text(), c.notice);
    EXPECT_TRUE(form_->RetryAction->isEnabled());
    EXPECT_TRUE(form_->NoticeRetry->isVisible());
    EXPECT_EQ(form_->ClientArea->size().height(), 485) << "the notice grew the window";
  }
  // Retry, once the server answers, opens it and the notice goes.
  {
    BoxCloser boxes;
    // Only the next call fails, so the call that Retry makes gets through without the fault being
    // disarmed.
    fault_->FailOn(DirOp::kDirSetContext, fault_->Calls(DirOp::kDirSetContext) + 1,
                   kErrServerDown);
    Pick("GLOBEX");
    ExpectOnAcme();
    form_->RetryAction->trigger();
    // Still the one box from the failed pick: a retry that succeeds shows none.
    EXPECT_EQ(boxes.seen.size(), 1u);
  }
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "GLOBEX");
  EXPECT_EQ(Current(), "dc=globex");
  EXPECT_TRUE(form_->FailedTree().isNull());
  EXPECT_FALSE(form_->Notice->isVisible());
  EXPECT_FALSE(form_->RetryAction->isEnabled());
}

TEST_F(WayInTest, ANameTypedThatOpensNoTreeIsSaidAndGoesOnceTheUserLeavesTheBox) {
  StartThree();
  BoxCloser boxes;
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  QLineEdit* edit = form_->ComboBoxTrees->lineEdit();
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, "GLO");
  // The typed text stays while the user types; the notice says what it is not.
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "GLO");
  EXPECT_EQ(Current(), "o=Acme");
  // No Enter was pressed, so typing alone made the window try the name, and the notice tells of
  // the text as it stands now.
  EXPECT_EQ(form_->NoticeText->text(),
            "Tree GLO did not open: no connection reaches that directory tree. The window still "
            "shows ACME.");
  // As the window manager does once the error box has gone.
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  QWidget* focus = QApplication::focusWidget();
  // An editable combo box and its line edit share the focus, so either one counts as the box.
  ASSERT_TRUE(focus == form_->ComboBoxTrees || focus == edit)
      << "back in the box after the error boxes, not in " << focus->metaObject()->className();
  QTest::keyClick(focus, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), form_->EditCurrentContainer);
  // Leaving the box also puts ACME back in place of the typed GLO.
  ExpectOnAcme();
}

TEST_F(WayInTest, AStartOnAServerThatIsDownSaysSoOnceShowsNoGhostAndRetryOpensIt) {
  BoxCloser boxes;
  Start(ThreeTrees(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}},
        [](FaultInjectingClient& fault) {
          // Armed before the window is created, so that it meets the window's first attempt to
          // open its tree.
          fault.FailOn(DirOp::kDirSetContext, fault.Calls(DirOp::kDirSetContext) + 1,
                       kErrServerDown);
        });
  EXPECT_EQ(boxes.seen.size(), 1u) << "said once";
  EXPECT_EQ(fault_->Calls(DirOp::kDirList), 0) << "no listing of a tree that is not open";
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "ACME");
  EXPECT_EQ(Current(), "");
  EXPECT_EQ(form_->EditMyName->text(), "");
  EXPECT_EQ(form_->ListBoxContainers->Model().rowCount(), 0);
  EXPECT_EQ(form_->LabelStatus2->text(), "");
  // The box lists the trees of the connections, whether or not they open.
  EXPECT_EQ(form_->ComboBoxTrees->count(), 3);
  EXPECT_EQ(form_->ComboBoxTrees->findText("[root]"), -1);
  // No tree was shown before, so the sentence about what the window still shows is left out.
  EXPECT_EQ(form_->NoticeText->text(),
            "Tree ACME did not open: the directory server cannot be reached.");
  ASSERT_TRUE(form_->RetryAction->isEnabled());
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  EXPECT_EQ(QApplication::focusWidget(), form_->NoticeRetry) << "the keys start on Retry";
  QTest::keyClick(form_->NoticeRetry, Qt::Key_Space);
  EXPECT_EQ(boxes.seen.size(), 1u);
  ExpectOnAcme();
  // The Retry button hides with the notice, so the focus has to move on to the list.
  EXPECT_EQ(QApplication::focusWidget(), form_->ListBoxContainers);
  EXPECT_EQ(Selected(), "ou=Empty");
  EXPECT_FALSE(form_->Notice->isVisible());
}

TEST_F(WayInTest, TheDemoSaysItIsTheDemoUntilTheFailureOfATreeHasMoreToSay) {
  StartThree();
  EXPECT_FALSE(form_->Notice->isVisible());
  int height = form_->height();
  // Done before SetDemo, so that the Connect button and the Ctrl+N hint are checked with the
  // command available.
  form_->ConnectAction->setEnabled(true);
  form_->SetDemo(true);
  ASSERT_TRUE(form_->Notice->isVisible());
  EXPECT_TRUE(form_->NoticeText->text().contains("demo directory"));
  EXPECT_TRUE(form_->NoticeText->text().contains("Ctrl+N"));
  EXPECT_TRUE(form_->NoticeConnect->isVisible());
  EXPECT_FALSE(form_->NoticeRetry->isVisible());
  // The window grows by exactly the notice's height and the client area keeps its own; once the
  // notice goes, the first height must return.
  EXPECT_EQ(form_->height(), height + form_->Notice->height());
  EXPECT_EQ(form_->ClientArea->height(), 485);
  {
    BoxCloser boxes;
    Pick("BROKEN");
  }
  EXPECT_TRUE(form_->NoticeText->text().startsWith("Tree BROKEN did not open"));
  // A tree that opens clears the failure, and the demo text, which had only given way to it, comes
  // back.
  Pick("GLOBEX");
  EXPECT_TRUE(form_->NoticeText->text().contains("demo directory"));
  form_->SetDemo(false);
  EXPECT_FALSE(form_->Notice->isVisible());
  EXPECT_EQ(form_->height(), height);
  // Every control of the notice and the menu bar has a name for assistive technology.
  for (QWidget* w : std::initializer_list<QWidget*>{form_->MenuBar, form_->Notice,
                                                    form_->NoticeText, form_->NoticeRetry,
                                                    form_->NoticeConnect}) {
    EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
  }
}

TEST_F(WayInTest, TheSubtreeCountSaysHowItsFigureMeetsTheReportsTotal) {
  StartThree();
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  // ou=Sales holds ou=North, s1, s2 and team, which makes 4; ou=North holds 3 devices and ou=Empty
  // nothing, so 7. The 3 of o=Acme itself are ou=Sales, ou=Empty and cn=Admin, hence 10 in the
  // tooltip.
  EXPECT_EQ(form_->LabelStatus2->text(), "7 objects in subcontainers");
  EXPECT_EQ(form_->LabelStatus2->toolTip(),
            "7 objects in the containers below o=Acme, not counting its own 3; the subtree "
            "report (Ctrl+R) counts those too: 10 in all.");
}

}  // namespace
}  // namespace qm::test
