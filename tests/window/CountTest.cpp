// The direct and subtree counts, and commands given while one runs.
#include <QTimer>

#include "ScaleLdapServer.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

class CountTest : public WindowTest {
 protected:
  void StartAcme() {
    Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  }
  void GoTo(const std::string& name) {
    ASSERT_EQ(Client().DirSetContext(SharedContext, kCtxNameContext, name.c_str()), kOk);
    form_->GetContainerInfo();
  }
};

TEST_F(CountTest, ContainerWithoutSubContainers) {
  StartAcme();
  GoTo("ou=North.ou=Sales.o=Acme");
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_EQ(form_->LabelStatus1->text(), "3 objects in ou=North.ou=Sales.o=Acme");
  EXPECT_EQ(form_->LabelStatus2->text(), "0 objects in subcontainers");
  EXPECT_EQ(form_->LabelStatus2->width(), form_->LabelStatus2->sizeHint().width());
}

TEST_F(CountTest, RunningTotalNamesTheContainerThenTheFinalTextFollows) {
  StartAcme();
  GoTo("ou=Sales.o=Acme");
  SubtreeTotal.Total = 10;
  SubtreeTotal.StatusLabel = form_->LabelStatus2;
  AddSubtreeCount("ou=Sales.o=Acme", "ou=North", &SubtreeTotal);
  EXPECT_EQ(SubtreeTotal.Total, 13);
  EXPECT_EQ(form_->LabelStatus2->text(), "13 objects (ou=North.ou=Sales.o=Acme)");
  AddSubtreeCount("[root]", "o=Nowhere", &SubtreeTotal);  // fails: nothing changes
  EXPECT_EQ(SubtreeTotal.Total, 13);
  EXPECT_EQ(form_->LabelStatus2->text(), "13 objects (ou=North.ou=Sales.o=Acme)");
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_EQ(form_->LabelStatus1->text(), "4 objects in ou=Sales.o=Acme");
  EXPECT_EQ(form_->LabelStatus2->text(), "3 objects in subcontainers");
}

// On a directory that the count reads in one search, the label shows the entries read while they
// come in, before the walk adds up its containers; the final text then follows as ever.
TEST_F(CountTest, WhileTheSubtreeIsReadTheLabelShowsTheEntriesReadSoFar) {
  ScaleLdapOptions options;
  options.shape.entries = 60000;
  options.shape.containers = 20;
  ScaleLdapServer server(options);
  Start("[tree SCALE]\nsource = " + server.Url() +
            "\ndefault_context = o=Scale\n[connection]\ntree = SCALE\nprimary = yes\n",
        {});
  QStringList shown;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QString text = form_->LabelStatus2->text();
    if (text.contains("read so far") && (shown.isEmpty() || shown.back() != text)) shown << text;
  });
  watch.start(0);
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  watch.stop();
  ASSERT_FALSE(shown.isEmpty());
  EXPECT_TRUE(shown.front().startsWith(QStringLiteral("Counting\u2026 "))) << shown.front().toStdString();
  EXPECT_EQ(form_->LabelStatus2->text(), "59979 objects in subcontainers");
}

TEST_F(CountTest, DeeperContainersAreCountedBottomUp) {
  StartAcme();
  fault_->ClearLog();
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  std::vector<std::string> counted = fault_->Texts(DirOp::kDirReadObjectInfo);
  EXPECT_EQ(counted, (std::vector<std::string>{".o=Acme", ".ou=North.ou=Sales.o=Acme",
                                               ".ou=Sales.o=Acme", ".ou=Empty.o=Acme"}));
  EXPECT_EQ(form_->LabelStatus1->text(), "3 objects in o=Acme");
  EXPECT_EQ(form_->LabelStatus2->text(), "7 objects in subcontainers");
}

TEST_F(CountTest, CountsThatFailSayWhatTheTotalLacksAndWhy) {
  // Walk order of o=Acme: listings o=Acme, ou=Sales, ou=North, ou=Empty; counts o=Acme (the direct
  // count), ou=North (3 objects), ou=Sales (4), ou=Empty (0).
  struct Fault {
    DirOp op;
    int k;
    DirStatus status;
  };
  const QString sizeLimit = "the server's size limit cut the result";
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    QString direct, subtree, tooltip;
  } cases[] = {
      {"counts refused",
       {{DirOp::kDirReadObjectInfo, 2, kErrSizeLimit},
        {DirOp::kDirReadObjectInfo, 4, kErrSizeLimit}},
       "3 objects in o=Acme",
       "4 objects in subcontainers \u2014 incomplete: 2 containers could not be read (" +
           sizeLimit + ")",
       "Could not be read:\nou=Empty.o=Acme: " + sizeLimit +
           "\nou=North.ou=Sales.o=Acme: " + sizeLimit},
      {"a listing refused: what lies below is not reached",
       {{DirOp::kDirListContainers, 2, kErrAdminLimit}},
       "3 objects in o=Acme",
       "4 objects in subcontainers \u2014 incomplete: 1 container could not be read (an "
       "administrative limit of the server cut the result)",
       "Could not be read:\nou=Sales.o=Acme: an administrative limit of the server cut the "
       "result"},
      {"one container refused twice counts once",
       {{DirOp::kDirListContainers, 3, kErrServerDown},
        {DirOp::kDirReadObjectInfo, 2, kErrServerDown}},
       "3 objects in o=Acme",
       "4 objects in subcontainers \u2014 incomplete: 1 container could not be read (the "
       "directory server cannot be reached)",
       "Could not be read:\nou=North.ou=Sales.o=Acme: the directory server cannot be reached"},
      {"causes differ: the most frequent stands for all",
       {{DirOp::kDirReadObjectInfo, 2, kErrSizeLimit},
        {DirOp::kDirReadObjectInfo, 3, kErrSizeLimit},
        {DirOp::kDirListContainers, 4, kErrTimeout}},
       "3 objects in o=Acme",
       "0 objects in subcontainers \u2014 incomplete: 3 containers could not be read (" +
           sizeLimit + ", and other causes)",
       "Could not be read:\nou=Empty.o=Acme: the directory server did not answer in time\n"
       "ou=North.ou=Sales.o=Acme: " +
           sizeLimit + "\nou=Sales.o=Acme: " + sizeLimit},
      {"the direct count fails",
       {{DirOp::kDirReadObjectInfo, 1, kErrServerDown}},
       "Could not count the objects in o=Acme: the directory server cannot be reached",
       "7 objects in subcontainers",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAcme();
    BoxCloser boxes;
    for (const Fault& f : c.faults) fault_->FailOn(f.op, fault_->Calls(f.op) + f.k, f.status);
    QTest::mouseClick(form_->Button2, Qt::LeftButton);
    EXPECT_EQ(form_->LabelStatus1->text(), c.direct);
    EXPECT_EQ(form_->LabelStatus2->text(), c.subtree);
    EXPECT_EQ(form_->LabelStatus2->toolTip(), c.tooltip);
    EXPECT_TRUE(boxes.seen.empty());
    // The next refresh clears the labels and their tooltips.
    form_->Gointocontainer1->trigger();
    EXPECT_EQ(form_->LabelStatus2->text(), "");
    EXPECT_EQ(form_->LabelStatus2->toolTip(), "");
    TearDown();
  }
}

TEST_F(CountTest, PopupCommandsCountTheCurrentContainerNotTheSelection) {
  StartAcme();
  form_->ListBoxContainers->SetItemIndex(Items(form_->ListBoxContainers).indexOf("ou=Sales"));
  form_->CountObjects1->trigger();
  EXPECT_EQ(form_->LabelStatus1->text(), "3 objects in o=Acme");
  form_->CountObjectsinSubtree1->trigger();
  EXPECT_EQ(form_->LabelStatus2->text(), "7 objects in subcontainers");
  EXPECT_EQ(form_->ListBoxContainers->ItemIndex(),
            Items(form_->ListBoxContainers).indexOf("ou=Sales"));
}

TEST_F(CountTest, SubtreeCountEndsOnATreeTooDeepToName) {
  // 52 containers c=11 nested from the top: cut to 255 characters, the name of the 52nd named the
  // 51st again, and the walk went down until the stack ran out.
  std::string ldif, dn = "c=11";
  for (int depth = 1; depth <= 52; ++depth, dn = "c=11," + dn) {
    ldif += "dn: " + dn + "\nobjectClass: country\nc: 11\n\n";
  }
  Start(
      "[tree DEEP]\nsource = deep.ldif\ndefault_context = c=11\n[connection]\ntree = DEEP\n"
      "primary = yes\n",
      {{"deep.ldif", ldif}});
  form_->CountObjectsinSubtree1->trigger();
  EXPECT_EQ(form_->LabelStatus1->text(), "1 objects in c=11");
  // Depths 2 to 51 are counted, one entry below each; the 52nd cannot be named.
  EXPECT_TRUE(form_->LabelStatus2->text().startsWith("50 objects in subcontainers"))
      << form_->LabelStatus2->text().toStdString();
}

TEST_F(CountTest, SubtreeCountEndsWithTheDefaultCursor) {
  StartAcme();
  platform_.SetScreenCursor(crArrow);
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(platform_.ScreenCursor(), crDefault);
}

TEST_F(CountTest, CommandsGivenDuringASubtreeCountAreHeldBack) {
  StartAcme();
  bool sawBusy = false;
  QTimer::singleShot(0, form_.get(), [&] {
    sawBusy = form_->Busy();
    form_->ComboBoxTrees->setEditText("GLOBEX");  // a tree switch by the user
    QTest::mouseClick(form_->Button1, Qt::LeftButton);
  });
  fault_->ClearLog();
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_TRUE(sawBusy);
  // The switch ran after the count: every count came before it.
  const auto& log = fault_->Log();
  size_t lastCount = 0, switchAt = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].op == DirOp::kDirSetContext && log[i].key == kCtxTreeName)
      switchAt = std::min(switchAt, i);
    if (log[i].op == DirOp::kDirReadObjectInfo && switchAt == log.size()) lastCount = i;
  }
  ASSERT_LT(switchAt, log.size());
  EXPECT_GT(switchAt, lastCount);
  EXPECT_EQ(fault_->Texts(DirOp::kDirReadObjectInfo).size(), 5u);  // 4 of the count, 1 held back
  EXPECT_EQ(Current(), "dc=globex");
  // The count was given while o=Acme of ACME was shown: that is what it counts, though the tree
  // switch given before it ran first.
  EXPECT_EQ(form_->LabelStatus1->text(), "3 objects in o=Acme");
}

// o=Gen holding 200 devices and 100 units of 10 devices each.
class CancelTest : public CountTest {
 protected:
  static constexpr int kDirect = 300, kBelow = 1000;
  void SetUp() override {
    Start(kGenConfig, {{"gen.ldif", UnitsLdif(100, 10, 200)}});
    form_->activateWindow();
    form_->ListBoxContainers->setFocus();
  }
  void CountSubtree() {
    form_->ListBoxContainers->setFocus();
    QTest::keyClick(form_->ListBoxContainers, Qt::Key_S, Qt::ControlModifier);
  }
};

TEST_F(CancelTest, EscDuringASubtreeCountCancelsItAndMarksTheFigurePartial) {
  int containers = 0;
  QString running;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Some containers into the count, a command is given and then Esc.
    if (++containers != 30) return;
    QTest::mouseClick(form_->Button1, Qt::LeftButton);
    running = form_->LabelStatus2->text();
    QTest::keyClick(form_->ListBoxContainers, Qt::Key_Escape);
  });
  timer.start(0);
  int reads = fault_->Calls(DirOp::kDirReadObjectInfo);
  CountSubtree();
  timer.stop();
  EXPECT_TRUE(running.contains(" objects (ou=u")) << running.toStdString();
  EXPECT_TRUE(running.endsWith(" \u2014 waiting: Count Objects in o=Gen (Esc cancels the count)"))
      << running.toStdString();
  EXPECT_LT(fault_->Calls(DirOp::kDirReadObjectInfo) - reads, 50);
  // The held-back count ran after the cancel: the gate was opened again for it.
  EXPECT_FALSE(gate_->Cancelled());
  EXPECT_EQ(form_->LabelStatus1->text(), QString::number(kDirect) + " objects in o=Gen");
  QString partial = form_->LabelStatus2->text();
  EXPECT_TRUE(partial.endsWith(" objects in subcontainers \u2014 partial: cancelled"))
      << partial.toStdString();
  int figure = partial.section(' ', 0, 0).toInt();
  EXPECT_GT(figure, 0);
  EXPECT_LT(figure, kBelow);
  // A count afterwards runs whole.
  CountSubtree();
  EXPECT_EQ(form_->LabelStatus2->text(), QString::number(kBelow) + " objects in subcontainers");
}

TEST_F(CancelTest, EscDuringADirectCountSaysSoInsteadOfAFigure) {
  const QString cancelled = "Count of o=Gen cancelled";
  const QString whole = QString::number(kDirect) + " objects in o=Gen";
  struct Case {
    const char* name;
    bool waitStopped;  // Esc ends the client's wait; else the server's answer still comes
    bool inSubtree;    // the direct count that a subtree count starts with
    bool countGiven;   // a count is given while it waits, before Esc
    QString direct;
  } cases[] = {
      {"the server's answer still comes", false, false, false, cancelled},
      {"the wait is stopped", true, false, false, cancelled},
      {"the first part of a subtree count", false, true, false, cancelled},
      {"a count given meanwhile runs after it, whole", false, false, true, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (form_ == nullptr) SetUp();
    int count = fault_->Calls(DirOp::kDirReadObjectInfo) + 1;
    if (c.waitStopped) fault_->FailOn(DirOp::kDirReadObjectInfo, count, kErrCancelled);
    QString waiting, counting;
    fault_->OnCall([&](DirOp op, int k) {
      if (op != DirOp::kDirReadObjectInfo || k != count) return;
      // Esc while the count waits on a server that takes a while.
      WaitOnServer(400);
      counting = form_->LabelStatus1->text();
      if (c.countGiven) {
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        waiting = form_->LabelStatus2->text();
      }
      QTest::keyClick(form_->ListBoxContainers, Qt::Key_Escape);
    });
    if (c.inSubtree) {
      CountSubtree();
    } else {
      QTest::keyClick(form_->ListBoxContainers, Qt::Key_C, Qt::ControlModifier);
    }
    EXPECT_EQ(counting, "Counting the objects in o=Gen\u2026");
    EXPECT_EQ(form_->LabelStatus1->text(), c.direct);
    if (c.inSubtree) {
      EXPECT_EQ(form_->LabelStatus2->text(),
                "0 objects in subcontainers \u2014 partial: cancelled");
    }
    if (c.countGiven) {
      EXPECT_EQ(waiting, "Waiting: Count Objects in o=Gen (Esc cancels the count)");
    }
    EXPECT_FALSE(gate_->Cancelled());
    // A count afterwards runs whole.
    fault_->OnCall({});
    QTest::keyClick(form_->ListBoxContainers, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(form_->LabelStatus1->text(), whole);
    TearDown();
  }
}

TEST_F(CancelTest, EscWithNothingRunningDoesNothing) {
  QTest::keyClick(form_->ListBoxContainers, Qt::Key_Escape);
  EXPECT_FALSE(gate_->Cancelled());
  CountSubtree();
  EXPECT_EQ(form_->LabelStatus2->text(), QString::number(kBelow) + " objects in subcontainers");
}

TEST_F(CancelTest, EscDuringAListingCancelsItAndSaysSo) {
  QTimer timer;
  int pumps = 0;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (++pumps == 20) QTest::keyClick(form_->ListBoxContainers, Qt::Key_Escape);
  });
  timer.start(0);
  form_->ListBoxContainers->SetItemIndex(-1);  // the start selected a row
  form_->Gointocontainer1->trigger();
  timer.stop();
  int read = form_->ListBoxObjects->Model().Count();
  EXPECT_GT(read, 0);
  EXPECT_LT(read, kDirect);
  EXPECT_EQ(form_->LabelStatus2->text(), "List incomplete after " + QString::number(read) +
                                             " entries: the operation was cancelled");
  EXPECT_FALSE(gate_->Cancelled());
}

TEST_F(CountTest, ClosingDuringACountEndsItPromptly) {
  GeneratedTree tree = GenerateTree(TreeShape::kBalanced, 3000, 3);
  Start(
      "[tree GEN]\nsource = gen.ldif\ndefault_context = o=Gen\n[connection]\ntree = GEN\nprimary = "
      "yes\n",
      {{"gen.ldif", tree.ldif}});
  size_t containers = 0;
  for (bool c : tree.containers) containers += c ? 1 : 0;
  int reads = fault_->Calls(DirOp::kDirReadObjectInfo);
  QTimer::singleShot(0, form_.get(), [&] { form_->close(); });
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_FALSE(form_->isVisible());
  EXPECT_LT(static_cast<size_t>(fault_->Calls(DirOp::kDirReadObjectInfo) - reads), containers / 2);
  EXPECT_EQ(fault_->OpenContexts(), 0u);
  EXPECT_EQ(fault_->OpenBuffers(), 0u);
  int frees = fault_->Calls(DirOp::kDirFreeContext);
  form_->close();
  EXPECT_EQ(fault_->Calls(DirOp::kDirFreeContext), frees);
}

}  // namespace
}  // namespace qm::test
