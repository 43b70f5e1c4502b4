// The window's layout, its creation and closing.
#include <QClipboard>
#include <QFontInfo>
#include <QHelpEvent>
#include <QToolTip>

#include "WindowFixture.h"

namespace qm::test {
namespace {

// Starts the main window on small directory configurations and checks what a user would see:
// geometry, texts, tab order, tooltips, message boxes and the state after closing. Start takes the
// client configuration, the LDIF files and, where given, a hook that receives the fault-injecting
// client before the window is created, so even the first client call can be made to fail. After
// that form_ is the window and fault_ the log and counters of directory calls. Tests that expect
// boxes during creation declare their BoxCloser before Start. This configuration names a tree but
// no connection, which leaves the tree box empty.
const char* kNoConnections = "[tree ACME]\nsource = acme.ldif\n";

TEST_F(WindowTest, ControlsStandWhereTheLayoutPutsThem) {
  Start(kNoConnections, {{"acme.ldif", AcmeLdif()}});
  TMainForm& f = *form_;
  EXPECT_EQ(f.windowTitle(), "Quillmere");
  // The specified client area, below the menu bar and the notice line (here: no tree is
  // configured), by which the window is taller.
  EXPECT_EQ(f.ClientArea->size(), QSize(715, 485));
  EXPECT_TRUE(f.Notice->isVisible());
  EXPECT_EQ(f.ClientArea->y(), f.MenuBar->height() + f.Notice->height());
  EXPECT_EQ(f.size(), QSize(715, 485 + f.ClientArea->y()));
  QFontInfo font(f.font());
  EXPECT_EQ(font.pixelSize(), 12);
  EXPECT_TRUE(font.family() == "Arial" || font.family() == "Liberation Sans")
      << font.family().toStdString();

  struct Control {
    const char* name;
    QWidget* widget;
    QRect geometry;
    QString tooltip;
  } controls[] = {
      {"PanelStartTop", f.PanelStartTop, {0, 0, 715, 153}, ""},
      {"ComboBoxTrees", f.ComboBoxTrees, {8, 8, 699, 23}, ""},
      {"EditCurrentContainer", f.EditCurrentContainer, {8, 40, 699, 23}, "Current Container"},
      {"EditMyName", f.EditMyName, {8, 72, 699, 23}, "My User Name"},
      {"Button1",
       f.Button1,
       {8, 104, 169, 33},
       "Count direct child NDS objects in current container"},
      {"Button2",
       f.Button2,
       {192, 104, 161, 33},
       "Count direct and indirect child NDS objects in current container"},
      {"PanelStartBottom", f.PanelStartBottom, {0, 153, 715, 332}, ""},
      {"ListBoxContainers",
       f.ListBoxContainers,
       {1, 1, 248, 330},
       "Containers - Double-click to change"},
      {"ListBoxObjects", f.ListBoxObjects, {252, 1, 462, 330}, "Objects in selected container"},
  };
  for (const Control& c : controls) {
    QRect g = c.widget->geometry();
    if (c.widget == f.ListBoxContainers || c.widget == f.ListBoxObjects) {
      g.translate(f.Splitter1->pos());  // inside the splitter, which fills the panel's inside
    }
    EXPECT_EQ(g, c.geometry) << c.name;
    EXPECT_EQ(c.widget->toolTip(), c.tooltip) << c.name;
  }
  EXPECT_EQ(f.Splitter1->handleWidth(), 3);
  EXPECT_EQ(f.ListBoxObjects->x() - (f.ListBoxContainers->x() + f.ListBoxContainers->width()), 3);
  EXPECT_EQ(f.ListBoxContainers->minimumWidth(), 30);
  EXPECT_EQ(f.ListBoxObjects->minimumWidth(), 30);
  EXPECT_EQ(f.Splitter1->handle(1)->cursor().shape(), Qt::SplitHCursor);
  EXPECT_EQ(f.LabelStatus1->pos(), QPoint(368, 104));
  EXPECT_EQ(f.LabelStatus2->pos(), QPoint(368, 120));
  EXPECT_EQ(f.LabelStatus1->height(), 15);

  // No tree found: the boxes are empty, not the controls' design texts; the labels were cleared.
  EXPECT_EQ(f.ComboBoxTrees->currentText(), "");
  EXPECT_EQ(f.EditCurrentContainer->text(), "");
  EXPECT_EQ(f.EditMyName->text(), "");
  EXPECT_TRUE(f.StartFailed());
  EXPECT_EQ(f.LabelStatus1->text(), "");
  EXPECT_EQ(f.LabelStatus2->text(), "");
  EXPECT_EQ(f.Button1->text(), "&Count Objects");
  EXPECT_EQ(f.Button2->text(), "Count Objects in &Subtree");
  EXPECT_FALSE(f.Button1->isEnabled());
  EXPECT_FALSE(f.Button2->isEnabled());
  EXPECT_TRUE(f.ComboBoxTrees->isEditable());
  EXPECT_EQ(f.ComboBoxTrees->maxVisibleItems(), 8);
  EXPECT_TRUE(f.EditCurrentContainer->isReadOnly());
  EXPECT_TRUE(f.EditMyName->isReadOnly());
  EXPECT_TRUE(f.ListBoxObjects->Model().Sorted());

  QList<QAction*> items = f.PopupMenu1->actions();
  ASSERT_EQ(items.size(), 4);
  EXPECT_EQ(items[0]->text(), "&Go into container");
  EXPECT_EQ(items[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_G));
  EXPECT_EQ(items[1]->text(), "&Count Objects");
  EXPECT_EQ(items[1]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_C));
  EXPECT_EQ(items[2]->text(), "Count Objects in &Subtree");
  EXPECT_EQ(items[2]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
  // The addition after the three: the subtree report.
  EXPECT_EQ(items[3]->text(), QString::fromUtf8("Subtree &report\u2026"));
  EXPECT_EQ(items[3]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));

  // Tab order: as the controls stand on the screen, the notice's button first.
  std::vector<QWidget*> order{f.NoticeConnect, f.ComboBoxTrees, f.EditCurrentContainer,
                              f.EditMyName,    f.Button1,       f.Button2,
                              f.ListBoxContainers, f.ListBoxObjects};
  f.Button1->setEnabled(true);  // disabled buttons take no focus
  f.Button2->setEnabled(true);
  f.ConnectAction->setEnabled(true);  // as the program's Connections does
  f.SetDemo(false);
  ASSERT_TRUE(f.NoticeConnect->isVisible());
  f.NoticeConnect->setFocus();
  for (size_t i = 1; i < order.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus == order[i] || order[i]->isAncestorOf(focus)) << "tab stop " << i;
  }
}

// At a width of 900 the boxes keep 8 pixels on both sides, giving 884. The buttons, the labels and
// the left list keep their size, so the right list takes the rest: 900 - 2 - 248 - 3 = 647.
TEST_F(WindowTest, ResizingStretchesOnlyTheTopBoxes) {
  Start(kNoConnections, {{"acme.ldif", AcmeLdif()}});
  form_->resize(900, 485);
  // Layout work may be waiting in the event queue after a resize; the geometry is read once the
  // queue has been handled.
  QApplication::processEvents();
  for (QWidget* box : {static_cast<QWidget*>(form_->ComboBoxTrees),
                       static_cast<QWidget*>(form_->EditCurrentContainer),
                       static_cast<QWidget*>(form_->EditMyName)}) {
    EXPECT_EQ(box->x(), 8);
    EXPECT_EQ(box->width(), 884);
  }
  EXPECT_EQ(form_->Button1->geometry(), QRect(8, 104, 169, 33));
  EXPECT_EQ(form_->Button2->geometry(), QRect(192, 104, 161, 33));
  EXPECT_EQ(form_->LabelStatus1->pos(), QPoint(368, 104));
  EXPECT_EQ(form_->ListBoxContainers->width(), 248);
  EXPECT_EQ(form_->ListBoxObjects->width(), 900 - 2 - 248 - 3);
}

TEST_F(WindowTest, StatusTextsTooLongForTheWindowAreCutAndShownWholeInTheTooltip) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  // Two containers cannot be counted: a long outcome, with the containers in its tooltip.
  for (int k : {2, 4}) {
    // FailOn takes an absolute call number, so the calls made during creation are added first. The
    // second and fourth reads after this point fail, whatever number of reads the start needed.
    fault_->FailOn(DirOp::kDirReadObjectInfo, fault_->Calls(DirOp::kDirReadObjectInfo) + k,
                   kErrSizeLimit);
  }
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  TStatusLabel* label = form_->LabelStatus2;
  const QString whole = label->text();
  const QString unread = label->toolTip();
  ASSERT_TRUE(whole.startsWith("4 objects in subcontainers \u2014 incomplete: "))
      << whole.toStdString();
  ASSERT_TRUE(unread.startsWith("Could not be read:\n")) << unread.toStdString();
  // Sends the help event that a resting mouse would cause. A widget without a tip ignores the
  // event, and the empty string is returned then; otherwise a tip still showing from another
  // widget would be taken for this one's.
  auto tooltipShown = [](QWidget* widget) {
    QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), widget->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(widget, &help);
    return help.isAccepted() ? QToolTip::text() : QString();
  };
  // The order of the cases matters: narrowing after the wide window shows that the cut is worked
  // out anew from the whole text and that neither state sticks.
  struct Case {
    const char* name;
    int windowWidth;
    bool cut;
  } cases[] = {
      {"the window's own width", 715, true},
      {"a window wide enough", 1600, false},
      {"narrowed again", 715, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_->resize(c.windowWidth, 485);
    QApplication::processEvents();
    // The captions stay whole whatever is painted.
    EXPECT_EQ(label->text(), whole);
    EXPECT_EQ(label->Caption(), whole);
    EXPECT_EQ(label->toolTip(), unread);
    // The space from the label to the panel's right margin: with the label at x = 368 that is 715
    // - 8 - 368 = 339 pixels, and 1224 in the wide window.
    int room = form_->PanelStartTop->width() - 8 - label->x();
    EXPECT_LE(label->x() + label->width(), form_->PanelStartTop->width() - 8);
    QString shown = label->ShownText();
    if (c.cut) {
      EXPECT_EQ(label->width(), room);
      EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
      // Without its last character, the ellipsis, the painted text must be an unchanged beginning
      // of the caption.
      EXPECT_TRUE(whole.startsWith(shown.chopped(1))) << shown.toStdString();
      EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
      // When the text is cut, the label's tip puts the whole caption in front of the list of
      // unread containers; toolTip() itself keeps returning the list alone.
      EXPECT_EQ(tooltipShown(label), whole + "\n\n" + unread);
    } else {
      EXPECT_EQ(label->width(), label->fontMetrics().horizontalAdvance(whole));
      EXPECT_EQ(shown, whole);
      EXPECT_EQ(tooltipShown(label), unread);
    }
    // A text that fits is painted whole and has no tooltip of its own.
    TStatusLabel* fits = form_->LabelStatus1;
    // The subtree count also fills the first label with the direct count. The 3 objects are
    // ou=Empty, ou=Sales and cn=Admin.
    EXPECT_EQ(fits->ShownText(), "3 objects in o=Acme");
    EXPECT_EQ(fits->width(), fits->fontMetrics().horizontalAdvance(fits->text()));
    EXPECT_EQ(tooltipShown(fits), "");
  }
  // The tooltip belongs to the application, not to the window, so it is taken down here before the
  // next test runs.
  QToolTip::hideText();
}

// The tree shown follows the primary connection and not the first entry of the box: GLOBEX stands
// at index 0, yet ACME is current. Containers appear in both lists, with their class in front in
// the objects list.
TEST_F(WindowTest, TwoTreesWithThePrimaryInTheSecond) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  ASSERT_EQ(form_->ComboBoxTrees->count(), 2);
  EXPECT_EQ(form_->ComboBoxTrees->itemText(0), "GLOBEX");
  EXPECT_EQ(form_->ComboBoxTrees->itemText(1), "ACME");
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "ACME");
  EXPECT_TRUE(form_->Button1->isEnabled());
  EXPECT_TRUE(form_->Button2->isEnabled());
  EXPECT_EQ(Current(), "o=Acme");
  EXPECT_EQ(form_->EditMyName->text(), "cn=Admin.o=Acme");
  EXPECT_EQ(Items(form_->ListBoxContainers), (QStringList{"[ .. ]", "ou=Empty", "ou=Sales"}));
  EXPECT_EQ(Items(form_->ListBoxObjects),
            (QStringList{"organizationalUnit: ou=Empty", "organizationalUnit: ou=Sales",
                         "person: cn=Admin"}));
  // A null pointer means that no override cursor is left on the application's stack after the
  // creation.
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  // The tree switch of the creation ran once.
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxTreeName), std::vector<std::string>{"ACME"});
}

TEST_F(WindowTest, WithoutConnectionsNothingIsShownAndCountsStillRunFromTheMenu) {
  BoxCloser boxes;
  Start(kNoConnections, {{"acme.ldif", AcmeLdif()}});
  EXPECT_TRUE(boxes.seen.empty());
  EXPECT_EQ(fault_->Calls(DirOp::kDirSetContext), 0);
  form_->CountObjects1->trigger();  // counts the empty container box's name, which names nothing
  // The directory call receives a lone dot, while the message quotes the box's empty text; hence
  // nothing stands between "in" and the colon below.
  EXPECT_EQ(fault_->Texts(DirOp::kDirReadObjectInfo), std::vector<std::string>{"."});
  EXPECT_EQ(form_->LabelStatus1->text(),
            "Could not count the objects in : the context names no directory tree");
  EXPECT_TRUE(boxes.seen.empty());
}

// The first client call fails through the hook, which has to be in place before the window is
// created. The creation still goes on to create one context, but finds no trees and leaves the
// buttons disabled.
TEST_F(WindowTest, FailedClientStartShowsThePlainMessageThenGoesOn) {
  BoxCloser boxes;
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}},
        [](FaultInjectingClient& f) { f.FailOn(DirOp::kClientInit, 1, kErrBadConfig); });
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, "Could not Initialize NetWare Client");
  EXPECT_EQ(boxes.seen[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(boxes.seen[0].buttons, 1);
  EXPECT_EQ(boxes.seen[0].title.toStdString(),
            ApplicationTitleFromPath(QCoreApplication::applicationFilePath().toStdString()));
  EXPECT_EQ(fault_->Calls(DirOp::kDirCreateContext), 1);
  EXPECT_EQ(form_->ComboBoxTrees->count(), 0);
  EXPECT_FALSE(form_->Button1->isEnabled());
}

TEST_F(WindowTest, FailedClientStartGivesItsCauseBelowTheMessage) {
  BoxCloser boxes;
  ::testing::internal::CaptureStderr();
  // The bad value "ja" stands on the fifth line of this configuration, which is the 5 in the
  // expected text. Adding a line above it changes the message.
  Start("[tree ACME]\nsource = acme.ldif\n[connection]\ntree = ACME\nprimary = ja\n",
        {{"acme.ldif", AcmeLdif()}});
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text.toStdString(), "Could not Initialize NetWare Client\n" +
                                                  dir_.Path() +
                                                  "/client.ini:5: primary must be yes or no");
  EXPECT_EQ(boxes.seen[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(boxes.seen[0].textPixelSize, 12);  // the window's font, not the desktop's
}

// A connection exists but none is primary, so the creation switches to an empty tree name and
// fails with a box. Unlike a failed client start, this leaves the count buttons enabled.
TEST_F(WindowTest, WithoutAPrimaryConnectionTheSwitchToNoTreeSaysWhy) {
  BoxCloser boxes;
  Start("[tree ACME]\nsource = acme.ldif\n[connection]\ntree = ACME\n",
        {{"acme.ldif", AcmeLdif()}});
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "");
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text.toStdString(),
            "Error FFFFFEC7: DSChangeCurrentTree\n"
            "no connection reaches that directory tree\n"
            "no tree name was given, and no connection of " +
                dir_.Path() + "/client.ini is marked \"primary = yes\"");
  EXPECT_EQ(boxes.seen[0].title, "Fehler");
  EXPECT_TRUE(form_->Button1->isEnabled());
}

TEST_F(WindowTest, APrimaryTreeThatCannotBeLoadedFailsItsSwitchAndTheOtherTreeWorks) {
  BoxCloser boxes;
  ::testing::internal::CaptureStderr();
  Start(
      "[tree ACME]\nsource = gone.ldif\n[tree GLOBEX]\nsource = globex.ldif\n"
      "[connection]\ntree = GLOBEX\n[connection]\ntree = ACME\nprimary = yes\n",
      {{"globex.ldif", GlobexLdif()}});
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text.toStdString(),
            "Error FFFFFED1: DSChangeCurrentTree\n"
            "an LDIF file of the configuration cannot be read\n" +
                dir_.Path() + "/gone.ldif:1: cannot be read: No such file or directory");
  EXPECT_EQ(boxes.seen[0].textPixelSize, 12);
  // A tree whose file cannot be read is still listed. Index 0 is GLOBEX, and choosing it must
  // succeed without adding a second box to the one from the creation.
  EXPECT_EQ(form_->ComboBoxTrees->count(), 2);
  form_->ComboBoxTrees->setCurrentIndex(0);
  EXPECT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(Current(), "dc=globex");
  EXPECT_EQ(Items(form_->ListBoxContainers), (QStringList{"[ .. ]", "ou=People"}));
}

TEST_F(WindowTest, CreationClosedBeforeTheLoopStartsLeavesTheWindowClosed) {
  // A close that comes while the first listing lets events through.
  Start(
      AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}},
      [](FaultInjectingClient&) {
        // A zero timer fires at the first chance to handle events, which comes while the window is
        // still being created. The window is looked up by type among the top-level widgets, so the
        // lambda needs nothing from the fixture.
        QTimer::singleShot(0, [] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* form = qobject_cast<TMainForm*>(w)) form->close();
          }
        });
      },
      /*show=*/false);
  EXPECT_TRUE(form_->IsClosed());
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(fault_->OpenContexts(), 0u);
}

TEST_F(WindowTest, MenuShortcutsActOnlyWhileTheContainerListHasTheFocus) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  form_->activateWindow();
  form_->EditMyName->setFocus();
  form_->EditMyName->selectAll();
  // Emptying the clipboard first means that the text found there later can have come from this key
  // press alone. In the edit Ctrl+C copies; in the container list the same keys count objects.
  QApplication::clipboard()->clear();
  QTest::keyClick(form_->EditMyName, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(form_->LabelStatus1->text(), "");
  EXPECT_EQ(QApplication::clipboard()->text(), "cn=Admin.o=Acme");
  form_->ListBoxContainers->setFocus();
  QTest::keyClick(form_->ListBoxContainers, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(form_->LabelStatus1->text(), "3 objects in o=Acme");
  QTest::keyClick(form_->ListBoxContainers, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(form_->LabelStatus2->text(), "7 objects in subcontainers");
}

TEST_F(WindowTest, ClosingFreesTheSharedContextOnce) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  // Taken after the start, so contexts freed during creation do not matter. The first close adds
  // exactly one free, and closing again adds none, which would otherwise be a double free.
  int before = fault_->Calls(DirOp::kDirFreeContext);
  form_->close();
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(fault_->Calls(DirOp::kDirFreeContext), before + 1);
  EXPECT_EQ(fault_->OpenContexts(), 0u);
  form_->close();
  EXPECT_EQ(fault_->Calls(DirOp::kDirFreeContext), before + 1);
}

}  // namespace
}  // namespace qm::test
