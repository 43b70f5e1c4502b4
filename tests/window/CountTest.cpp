// The direct and subtree counts, and commands given while one runs.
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

TEST_F(CountTest, FailingCountsAreSkippedSilently) {
  StartAcme();
  BoxCloser boxes;
  int reads = fault_->Calls(DirOp::kDirReadObjectInfo);
  form_->LabelStatus1->setText("previous");
  // The direct count and the count of ou=North fail.
  fault_->FailOn(DirOp::kDirReadObjectInfo, reads + 1, kErrServerDown);
  fault_->FailOn(DirOp::kDirReadObjectInfo, reads + 2, kErrServerDown);
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_EQ(form_->LabelStatus1->text(), "previous");
  EXPECT_EQ(form_->LabelStatus2->text(), "4 objects in subcontainers");
  EXPECT_TRUE(boxes.seen.empty());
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
  EXPECT_EQ(form_->LabelStatus1->text(), "1 objects in dc=globex");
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
