// Going down and up, switching trees, the refresh, and what they say when they fail.
#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <functional>

#include "WindowFixture.h"

namespace qm::test {
namespace {

// Drives the main window's two lists and its tree box, largely through simulated clicks and keys,
// then checks both the window and the calls made to the directory. The fixture's fault_ counts and
// logs those calls and can make a chosen one fail, so a test can tell a real refresh from a screen
// that merely looks right. Two derived fixtures build larger trees: one acts in the middle of a
// running refresh and checks that commands wait their turn, the other samples a slow listing from
// a timer. Tests that loop over cases tear the window down themselves and start a new one for the
// next case.
class NavigationTest : public WindowTest {
 protected:
  void StartAcme(const std::string& defaultContext = "o=Acme") {
    Start(AcmeConfig(defaultContext), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  }
  // After every refresh: nothing selected, both labels empty.
  void ExpectFresh() {
    // -1 is the list's index for no selected row. A test that expects a message or a count in a
    // label has to check the labels itself, as this wants both empty.
    EXPECT_EQ(form_->ListBoxContainers->ItemIndex(), -1);
    EXPECT_EQ(form_->ListBoxObjects->ItemIndex(), -1);
    EXPECT_EQ(form_->LabelStatus1->text(), "");
    EXPECT_EQ(form_->LabelStatus2->text(), "");
  }
};

TEST_F(NavigationTest, DownIntoSalesAndUpToTheRoot) {
  StartAcme();
  // A leftover text lets ExpectFresh prove that the refresh clears the label; an empty label would
  // pass without any clearing.
  form_->LabelStatus1->setText("stale");
  DoubleClick("ou=Sales");
  EXPECT_EQ(Current(), "ou=Sales.o=Acme");
  EXPECT_EQ(Items(form_->ListBoxContainers), (QStringList{"[ .. ]", "ou=North"}));
  EXPECT_EQ(Items(form_->ListBoxObjects),
            (QStringList{"device: cn=s1", "device: cn=s2", "groupOfNames: cn=team",
                         "organizationalUnit: ou=North"}));
  ExpectFresh();
  DoubleClick("[ .. ]");
  EXPECT_EQ(Current(), "o=Acme");
  ExpectFresh();
  DoubleClick("[ .. ]");
  EXPECT_EQ(Current(), "[root]");
  // At the root there is nothing to go up to, so the list has no [ .. ] row.
  EXPECT_EQ(Items(form_->ListBoxContainers), (QStringList{"o=Acme", "o=Other"}));
  ExpectFresh();
  DoubleClick("o=Acme");
  EXPECT_EQ(Current(), "o=Acme");
  // From the root the bare name is sent, with no root name joined to it, whereas from o=Acme the
  // child's name was joined as ou=Sales.o=Acme.
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxNameContext).back(), "o=Acme");
}

// The root is recognised by an exact match with [root], letter case included. Started at [Root],
// the window lists the same top containers but still offers [ .. ], and going up from there sets
// the spelling that it does know as the root.
TEST_F(NavigationTest, RootInAnotherLetterCaseIsNotTheRoot) {
  StartAcme("[Root]");
  EXPECT_EQ(Current(), "[Root]");
  EXPECT_EQ(Items(form_->ListBoxContainers), (QStringList{"[ .. ]", "o=Acme", "o=Other"}));
  DoubleClick("[ .. ]");
  EXPECT_EQ(Current(), "[root]");
  EXPECT_EQ(Items(form_->ListBoxContainers).first(), "o=Acme");
}

TEST_F(NavigationTest, GoIntoContainerWithNothingSelectedRefreshesTheSameContainer) {
  StartAcme();
  // The names on screen do not change in a refresh of the same container, so a rise in the number
  // of list calls is what shows that the directory was read again.
  int lists = fault_->Calls(DirOp::kDirList);
  form_->ListBoxContainers->setFocus();
  form_->ListBoxContainers->SetItemIndex(-1);  // the start selected a row
  QTest::keyClick(form_->ListBoxContainers, Qt::Key_G, Qt::ControlModifier);
  EXPECT_EQ(Current(), "o=Acme");
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxNameContext).back(), "o=Acme");
  EXPECT_GT(fault_->Calls(DirOp::kDirList), lists);
  // The menu item acts on the selection, as the double-click does.
  form_->ListBoxContainers->SetItemIndex(Items(form_->ListBoxContainers).indexOf("ou=Empty"));
  form_->Gointocontainer1->trigger();
  EXPECT_EQ(Current(), "ou=Empty.o=Acme");
  EXPECT_EQ(Items(form_->ListBoxContainers), QStringList{"[ .. ]"});
  EXPECT_TRUE(Items(form_->ListBoxObjects).isEmpty());
  ExpectFresh();
}

// The selection is on ou=Sales while the click lands on ou=Empty, so the two possible targets
// differ and the last line shows which one the command took.
TEST_F(NavigationTest, RightClickOpensTheMenuWithoutSelecting) {
  StartAcme();
  TListBox* list = form_->ListBoxContainers;
  list->SetItemIndex(Items(list).indexOf("ou=Sales"));
  QRect empty = list->visualRect(list->Model().index(Items(list).indexOf("ou=Empty")));
  QTest::mouseClick(list->viewport(), Qt::RightButton, {}, empty.center());
  // QTest sends the press and the release only. The context menu event, which normally comes from
  // the platform, is built here, with the same spot in widget and in global coordinates.
  QContextMenuEvent menu(QContextMenuEvent::Mouse, empty.center(),
                         list->viewport()->mapToGlobal(empty.center()));
  QApplication::sendEvent(list->viewport(), &menu);
  EXPECT_TRUE(form_->PopupMenu1->isVisible());
  form_->PopupMenu1->hide();
  EXPECT_EQ(list->ItemIndex(), Items(list).indexOf("ou=Sales"));
  form_->Gointocontainer1->trigger();
  EXPECT_EQ(Current(), "ou=Sales.o=Acme");
}

TEST_F(NavigationTest, UnreadableNameContextLeavesAnEmptyCurrentContainer) {
  StartAcme();
  // FailOn wants the number of the call counted from the start, so the count so far plus one means
  // the next call.
  fault_->FailOn(DirOp::kDirGetContext, fault_->Calls(DirOp::kDirGetContext) + 1, kErrServerDown);
  form_->ListBoxContainers->SetItemIndex(-1);  // the start selected a row
  form_->Gointocontainer1->trigger();
  EXPECT_EQ(Current(), "");
  // With the name unread the lists come from the empty name: the top containers, and a [ .. ] row
  // because an empty name is not [root]. Going up then sets [root], which brings the window back
  // to a known place.
  EXPECT_EQ(Items(form_->ListBoxContainers), (QStringList{"[ .. ]", "o=Acme", "o=Other"}));
  DoubleClick("[ .. ]");
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxNameContext).back(), "[root]");
}

TEST_F(NavigationTest, FailedTreeSwitchShowsOneErrorBoxAndStillRefreshes) {
  StartAcme();
  BoxCloser boxes;
  int lists = fault_->Calls(DirOp::kDirList);
  form_->ComboBoxTrees->setFocus();
  // Selecting the old text lets the key replace it in one change. Clearing and then typing would
  // be two changes, so two switches and two boxes.
  form_->ComboBoxTrees->lineEdit()->selectAll();
  QTest::keyClick(form_->ComboBoxTrees->lineEdit(), Qt::Key_X);
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text.section('\n', 0, 0), "Error FFFFFEC7: DSChangeCurrentTree");
  EXPECT_EQ(boxes.seen[0].text.toStdString(),
            "Error FFFFFEC7: DSChangeCurrentTree\n"
            "no connection reaches that directory tree\n"
            "no tree \"x\" in " +
                dir_.Path() + "/client.ini (its trees: ACME, GLOBEX)");
  EXPECT_EQ(boxes.seen[0].title, "Fehler");
  EXPECT_EQ(boxes.seen[0].textPixelSize, 12);
  EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(boxes.seen[0].defaultIsEscape);
  EXPECT_TRUE(boxes.seen[0].cursorWasArrow);
  // The refresh makes directory calls of its own, yet at the end LastStatus still holds the error
  // of the switch.
  EXPECT_EQ(LastStatus, kErrUnknownTree);
  EXPECT_GT(fault_->Calls(DirOp::kDirList), lists);
  EXPECT_EQ(Current(), "o=Acme");
}

TEST_F(NavigationTest, RefusedNavigationSaysSoAfterTheRefresh) {
  StartAcme();
  // Just the next call is refused: the same double-click further down goes through.
  fault_->FailOn(DirOp::kDirSetContext, fault_->Calls(DirOp::kDirSetContext) + 1, kErrAccessDenied);
  int lists = fault_->Calls(DirOp::kDirList);
  DoubleClick("ou=Sales");
  EXPECT_EQ(Current(), "o=Acme");
  EXPECT_GT(fault_->Calls(DirOp::kDirList), lists);
  // Since a refresh empties the labels, the message can be seen here only because it is written
  // after the refresh that follows the refusal.
  EXPECT_EQ(form_->LabelStatus1->text(),
            "Could not go into ou=Sales.o=Acme: the directory server denied access");
  EXPECT_EQ(form_->LabelStatus2->text(), "");
  // The next refresh clears it, as it clears every label.
  DoubleClick("ou=Sales");
  EXPECT_EQ(Current(), "ou=Sales.o=Acme");
  ExpectFresh();
}

TEST_F(NavigationTest, AListingThatFailsSaysSoAndKeepsWhatItRead) {
  struct Case {
    const char* name;
    DirOp op;
    int k;  // counted from the refresh's first call of `op`
    DirStatus status;
    QStringList containers;
    QString label;
  } cases[] = {
      {"part-way",
       DirOp::kDirGetObjectName,
       3,
       kErrSizeLimit,
       {"[ .. ]", "ou=Empty", "ou=Sales"},
       "List incomplete after 2 entries: the server's size limit cut the result"},
      {"at once",
       DirOp::kDirList,
       1,
       kErrServerDown,
       {"[ .. ]"},
       "Could not list o=Acme: the directory server cannot be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAcme();
    // k is added to the calls already made, so it counts within the coming refresh. With k = 3 the
    // third name fails: two entries were read, ou=Empty and ou=Sales, and the label says 2.
    fault_->FailOn(c.op, fault_->Calls(c.op) + c.k, c.status);
    form_->ListBoxContainers->SetItemIndex(-1);  // the start selected a row
    form_->Gointocontainer1->trigger();  // nothing selected: the same container afresh
    EXPECT_EQ(Current(), "o=Acme");
    EXPECT_EQ(Items(form_->ListBoxContainers), c.containers);
    EXPECT_EQ(form_->LabelStatus1->text(), "");
    EXPECT_EQ(form_->LabelStatus2->text(), c.label);
    // The next case needs a new window. The framework calls TearDown again after the test body, so
    // it has to bear a second call in a row.
    TearDown();
  }
}

TEST_F(NavigationTest, TheTreeBoxDropDownHighlightsTheTreeShown) {
  StartAcme();
  TComboBox* box = form_->ComboBoxTrees;
  ASSERT_EQ(box->currentText(), "ACME");
  ASSERT_EQ(box->itemText(1), "ACME");
  box->showPopup();
  EXPECT_EQ(box->view()->currentIndex().row(), 1);
  box->hidePopup();
  // A text that is no item highlights none.
  {
    // Without the blocker the edit would count as a change of tree, and a switch to acme_x would
    // fail with an error box.
    QSignalBlocker quiet(box);
    box->setEditText("acme_x");
  }
  box->showPopup();
  EXPECT_FALSE(box->view()->currentIndex().isValid());
  box->hidePopup();
}

TEST_F(NavigationTest, EveryChangeOfTheTreeBoxSwitchesOnce) {
  StartAcme();
  // This must exist before the first switch that fails, as it collects the boxes in seen.
  BoxCloser boxes;
  fault_->ClearLog();
  form_->ComboBoxTrees->setFocus();
  form_->ComboBoxTrees->lineEdit()->clear();  // one change: the empty name
  QTest::keyClicks(form_->ComboBoxTrees->lineEdit(), "GLOBEX");
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxTreeName),
            (std::vector<std::string>{"", "G", "GL", "GLO", "GLOB", "GLOBE", "GLOBEX"}));
  // Seven changes give seven switches. The six texts before GLOBEX name no tree, so each brings a
  // box.
  EXPECT_EQ(boxes.seen.size(), 6u);
  EXPECT_EQ(Current(), "dc=globex");
  // Choosing from the list is one change too.
  fault_->ClearLog();
  form_->ComboBoxTrees->setCurrentIndex(1);
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxTreeName), std::vector<std::string>{"ACME"});
  EXPECT_EQ(Current(), "o=Acme");
}

// o=Gen holding ou=A (one device) and ou=B, then 3000 devices: a refresh long enough to act in.
class HeldBackTest : public NavigationTest {
 protected:
  void SetUp() override {
    std::string ldif = "dn: o=Gen\nobjectClass: organization\no: Gen\n\n";
    for (const char* ou : {"A", "B"}) {
      ldif += "dn: ou=" + std::string(ou) + ",o=Gen\nobjectClass: organizationalUnit\n\n";
    }
    // The one object below a subcontainer, which makes the subtree count differ from the direct
    // one.
    ldif += "dn: cn=a1,ou=A,o=Gen\nobjectClass: device\n\n";
    for (int i = 0; i < 3000; ++i) {
      ldif += "dn: cn=d" + std::to_string(i) + ",o=Gen\nobjectClass: device\n\n";
    }
    Start(
        "[tree GEN]\nsource = gen.ldif\ndefault_context = o=Gen\n"
        "[tree GLOBEX]\nsource = globex.ldif\n"
        "[connection]\ntree = GEN\nprimary = yes\n[connection]\ntree = GLOBEX\n",
        {{"gen.ldif", ldif}, {"globex.ldif", GlobexLdif()}});
  }
  // Refreshes o=Gen and runs `act` a few entries into that refresh.
  void DuringARefresh(const std::function<void()>& act) {
    int pumps = 0;
    QTimer timer;
    // The zero timer fires as the refresh lets events through. On the 20th tick act runs, and
    // later ticks return at once. A failed ASSERT_TRUE leaves just this lambda, but it does keep
    // act from running with no refresh to act in.
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (++pumps != 20) return;
      ASSERT_TRUE(form_->Busy());
      act();
    });
    timer.start(0);
    form_->ListBoxContainers->SetItemIndex(-1);  // the start selected a row
    form_->Gointocontainer1->trigger();  // nothing selected: o=Gen afresh
    // trigger() comes back after the refresh and the commands that waited for it, so callers can
    // check the outcome straight away. Fewer than 20 ticks would mean that act never ran.
    EXPECT_GE(pumps, 20);
  }
};

TEST_F(HeldBackTest, NavigationKeepsTheEntryChosenWhileTheListRefreshes) {
  QString waiting;
  DuringARefresh([&] {
    form_->ListBoxContainers->Model().Count();  // the rows read so far reach the view
    DoubleClick("ou=B");
    // The text has to be copied now, since the refresh after the navigation clears the label.
    waiting = form_->LabelStatus2->text();
  });
  EXPECT_EQ(waiting, "Waiting: go into ou=B.o=Gen (Esc cancels the listing)");
  EXPECT_EQ(Current(), "ou=B.o=Gen");
  ExpectFresh();
}

TEST_F(HeldBackTest, TreeBoxChangesSwitchOncePerChangeToThatChangesText) {
  BoxCloser boxes;
  fault_->ClearLog();
  DuringARefresh([&] {
    form_->ComboBoxTrees->setFocus();
    form_->ComboBoxTrees->lineEdit()->clear();
    QTest::keyClicks(form_->ComboBoxTrees->lineEdit(), "GLOBEX");
    // The label names the oldest waiting command and counts the others: the empty name, then six
    // typed letters.
    EXPECT_EQ(form_->LabelStatus2->text(),
              "Waiting: switch to tree \"\" and 6 more (Esc cancels the listing)");
  });
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxTreeName),
            (std::vector<std::string>{"", "G", "GL", "GLO", "GLOB", "GLOBE", "GLOBEX"}));
  EXPECT_EQ(boxes.seen.size(), 6u);
  EXPECT_EQ(Current(), "dc=globex");
  ExpectFresh();
}

TEST_F(HeldBackTest, CountsCountTheContainerShownWhenTheyWereGiven) {
  struct Case {
    const char* name;
    // A pointer to member, because the actions belong to a window that is rebuilt between cases;
    // the loop binds it to the current form.
    QAction* TMainForm::*command;
    QString waiting, direct, subtree;
  } cases[] = {
      {"Count Objects", &TMainForm::CountObjects1,
       "Waiting: Count Objects in o=Gen (Esc cancels the listing)", "3002 objects in o=Gen", ""},
      {"Count Objects in Subtree", &TMainForm::CountObjectsinSubtree1,
       "Waiting: Count Objects in Subtree of o=Gen (Esc cancels the listing)",
       "3002 objects in o=Gen", "1 objects in subcontainers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already set up the window for the first case; after the TearDown at the
    // end of the loop, the next case has to do it here.
    if (form_ == nullptr) SetUp();
    QAction* command = (*form_).*c.command;
    QString waiting;
    DuringARefresh([&] {
      command->trigger();
      waiting = form_->LabelStatus2->text();
    });
    EXPECT_EQ(waiting, c.waiting);
    // Given after a navigation that waits too, it still counts what was shown when it was given.
    DuringARefresh([&] {
      form_->ListBoxContainers->Model().Count();  // the rows read so far reach the view
      DoubleClick("ou=B");
      command->trigger();
    });
    EXPECT_EQ(Current(), "ou=B.o=Gen");
    // o=Gen directly holds 3000 devices, ou=A and ou=B, so 3002, and the device in ou=A is the 1
    // below. The window shows ou=B by now, and the counts outlast its refresh, so they are written
    // after it.
    EXPECT_EQ(form_->LabelStatus1->text(), c.direct);
    EXPECT_EQ(form_->LabelStatus2->text(), c.subtree);
    TearDown();
  }
}

// o=Gen holding kDevices devices, listed from a server that takes 2 ms for each batch, with the
// program's own event pump: a listing that runs for a second or more.
class SlowListingTest : public NavigationTest {
 protected:
  static constexpr int kDevices = 40000;
  void SetUp() override {
    Start(kGenConfig, {{"gen.ldif", UnitsLdif(0, 0, kDevices)}});
    // Both settings follow Start, so the listing made at the start is not slowed.
    platform_.SetPumpInterval(QtPlatform::kPumpIntervalMs);
    SlowDown(DirOp::kDirList, 2);
  }
};

TEST_F(SlowListingTest, RowsAndTheCountSoFarShowWhileTheListingRunsThenItsOutcome) {
  struct Case {
    const char* name;
    int failAt;  // the entry whose reading fails, counted from the listing's first; 0: none
  } cases[] = {{"complete", 0}, {"cut short by the server", 35001}};
  // The figure may carry the group separators of various locales; QLocale turns it back into a
  // number below.
  const QRegularExpression progress("^Listing\u2026 ([0-9,.\u00a0\u202f']+) entr(y|ies) so far$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (form_ == nullptr) SetUp();
    if (c.failAt > 0) {
      fault_->FailOn(DirOp::kDirGetObjectName, fault_->Calls(DirOp::kDirGetObjectName) + c.failAt,
                     kErrSizeLimit);
    }
    struct Sample {
      int rows;
      bool painted;
      QString label;
    };
    std::vector<Sample> samples;
    QTimer sampler;
    // The timer only records and the checks wait until the listing is over. It takes rowCount, the
    // rows the view already has, because Count would bring in the waiting rows and so change what
    // is being watched.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
      samples.push_back({form_->ListBoxObjects->Model().rowCount(),
                         ShowsText(form_->ListBoxObjects->viewport()),
                         form_->LabelStatus2->text()});
    });
    sampler.start(100);
    form_->ListBoxContainers->SetItemIndex(-1);  // the start selected a row
    form_->Gointocontainer1->trigger();
    sampler.stop();

    int late = 0, counted = 0, lastCount = 0;
    for (const Sample& s : samples) {
      // A view that lays every row out again at each change painted nothing once the list grew.
      if (s.rows >= 10000) {
        ++late;
        EXPECT_TRUE(s.painted) << s.rows << " rows, none painted";
      }
      if (s.label.isEmpty()) continue;  // the listing's first moments
      QRegularExpressionMatch m = progress.match(s.label);
      ASSERT_TRUE(m.hasMatch()) << s.label.toStdString();
      int soFar = QLocale().toInt(m.captured(1));
      EXPECT_GE(soFar, s.rows);  // rows are shown a little after they arrive
      EXPECT_GE(soFar, lastCount);
      lastCount = soFar;
      ++counted;
    }
    // Without these minimums the checks in the loop could pass by having had no sample to look at.
    EXPECT_GE(late, 2);
    EXPECT_GE(counted, 2);
    int read = form_->ListBoxObjects->Model().Count();
    EXPECT_LE(lastCount, read);
    if (c.failAt == 0) {
      EXPECT_EQ(read, kDevices);
      EXPECT_EQ(form_->LabelStatus2->text(), "");
    } else {
      // The entry that fails is not counted: number 35001 fails, so 35000 are kept.
      EXPECT_EQ(read, c.failAt - 1);
      EXPECT_EQ(form_->LabelStatus2->text(),
                "List incomplete after " + QString::number(read) +
                    " entries: the server's size limit cut the result");
    }
    EXPECT_TRUE(ShowsText(form_->ListBoxObjects->viewport()));
    TearDown();
  }
}

TEST_F(NavigationTest, LongTreeBoxTextIsCutTo255) {
  StartAcme();
  BoxCloser boxes;
  fault_->ClearLog();
  // One character over the limit, set in a single change, so exactly one switch is logged.
  form_->ComboBoxTrees->setEditText(QString(256, 'T'));
  std::vector<std::string> trees = fault_->Texts(DirOp::kDirSetContext, kCtxTreeName);
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees[0], std::string(255, 'T'));
}

TEST_F(NavigationTest, ListsSortByLocaleIgnoringCase) {
  std::string ldif = "dn: o=S\nobjectClass: organization\no: S\n\n";
  for (const char* name : {"beta", "Alpha", "alpha2", "Gamma", "delta"}) {
    ldif += "dn: ou=" + std::string(name) + ",o=S\nobjectClass: organizationalUnit\nou: " + name +
            "\n\n";
  }
  Start("[tree S]\nsource = s.ldif\ndefault_context = o=S\n[connection]\ntree = S\nprimary = yes\n",
        {{"s.ldif", ldif}});
  // By character code ou=Gamma would come before ou=alpha2, since capitals precede small letters
  // there.
  EXPECT_EQ(Items(form_->ListBoxContainers),
            (QStringList{"[ .. ]", "ou=Alpha", "ou=alpha2", "ou=beta", "ou=delta", "ou=Gamma"}));
}

}  // namespace
}  // namespace qm::test
