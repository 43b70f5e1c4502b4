// The find bar as a user meets it: Ctrl+F opens it below the lists without moving them, typing and
// Enter fill its list as the entries arrive, Enter on an entry goes to its container and selects
// it, Esc stops a search and closes the bar; what a search that is not whole says; screen readers
// see its rows. And typing in either list box jumps to the row that starts so.
#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QTreeView>

#include "FindBar.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

class FindTest : public WindowTest {
 protected:
  void StartAcme(const std::string& extra = "") {
    Start(AcmeConfig(), {{"acme.ldif", AcmeLdif() + extra}, {"globex.ldif", GlobexLdif()}});
  }
  FindBar* Bar() { return form_->FindBar1; }
  // Ctrl+F wherever the focus is, the text typed, and Enter.
  void FindText(const QString& text, QWidget* from = nullptr) {
    QTest::keyClick(from != nullptr ? from : form_->ListBoxObjects, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(form_->FindShown());
    ASSERT_TRUE(Bar()->Text->hasFocus());
    QTest::keyClicks(Bar()->Text, text);
    QTest::keyClick(Bar()->Text, Qt::Key_Return);
  }
  QStringList Row(int row) {
    QStringList out;
    for (int c = 0; c < FoundModel::kColumns; ++c) {
      out << Bar()->Found().data(Bar()->Found().index(row, c), Qt::DisplayRole).toString();
    }
    return out;
  }
};

TEST_F(FindTest, CtrlFOpensTheBarBelowTheListsWhichKeepTheirPlaces) {
  StartAcme();
  QRect bottom = form_->PanelStartBottom->geometry();
  QRect top = form_->PanelStartTop->geometry();
  int height = form_->height();
  QTest::keyClick(form_->EditMyName, Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(form_->FindShown());
  EXPECT_TRUE(Bar()->isVisible());
  EXPECT_TRUE(Bar()->Text->hasFocus());
  EXPECT_EQ(form_->height(), height + FindBar::kHeight);
  EXPECT_EQ(form_->PanelStartTop->geometry(), top);
  EXPECT_EQ(form_->PanelStartBottom->geometry(), bottom);
  QPoint bottomAt = form_->PanelStartBottom->mapTo(form_.get(), QPoint(0, 0));
  EXPECT_EQ(Bar()->geometry(),
            QRect(0, bottomAt.y() + bottom.height(), form_->width(), FindBar::kHeight));
  // Every new control can be named by a screen reader.
  for (QWidget* w : std::initializer_list<QWidget*>{Bar()->Text, Bar()->Results,
                                                    Bar()->FindButton, Bar()->CloseButton}) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(iface, nullptr);
    EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty()) << w->metaObject()->className();
    EXPECT_FALSE(iface->text(QAccessible::Description).isEmpty()) << w->metaObject()->className();
  }
  // Esc with nothing running closes it, and the window is as it was.
  QTest::keyClick(Bar()->Text, Qt::Key_Escape);
  EXPECT_FALSE(form_->FindShown());
  EXPECT_FALSE(Bar()->isVisible());
  EXPECT_EQ(form_->height(), height);
  EXPECT_EQ(form_->PanelStartBottom->geometry(), bottom);
  // The specified shortcuts keep their meaning: Ctrl+C in the list counts, not copies.
  form_->ListBoxContainers->setFocus();
  QTest::keyClick(form_->ListBoxContainers, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(form_->LabelStatus1->text(), "3 objects in o=Acme");
}

TEST_F(FindTest, TheViewMenuHoldsFind) {
  StartAcme();
  ASSERT_TRUE(form_->viewMenu->actions().contains(form_->Find1));
  EXPECT_EQ(form_->Find1->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
  form_->Find1->trigger();
  EXPECT_TRUE(form_->FindShown());
  EXPECT_TRUE(Bar()->Text->hasFocus());
}

TEST_F(FindTest, TypedTextFindsBelowTheContainerAndEnterGoesToTheEntry) {
  StartAcme();
  FindText("N2");
  ASSERT_EQ(Bar()->Found().rowCount(), 1);
  EXPECT_EQ(Row(0), (QStringList{"cn=n2", "device", "ou=North.ou=Sales.o=Acme"}));
  EXPECT_EQ(Bar()->Status->text(), "1 entry found");
  // Screen readers read what the search came to, and see the rows.
  QAccessibleInterface* status = QAccessible::queryAccessibleInterface(Bar()->Status);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(QAccessible::Name), "1 entry found");
  EXPECT_FALSE(status->text(QAccessible::Description).isEmpty());
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(Bar()->Results);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->tableInterface(), nullptr);
  EXPECT_EQ(list->tableInterface()->rowCount(), 1);
  EXPECT_EQ(list->text(QAccessible::Name), "Entries found");

  // From the text, Down goes to the first entry found and Enter goes there: keys alone.
  ASSERT_TRUE(Bar()->Text->hasFocus());
  QTest::keyClick(Bar()->Text, Qt::Key_Down);
  ASSERT_TRUE(Bar()->Results->hasFocus());
  QTest::keyClick(Bar()->Results, Qt::Key_Return);
  EXPECT_EQ(Current(), "ou=North.ou=Sales.o=Acme");
  int selected = form_->ListBoxObjects->ItemIndex();
  ASSERT_GE(selected, 0);
  EXPECT_EQ(Items(form_->ListBoxObjects)[selected], "device: cn=n2");
  EXPECT_TRUE(form_->ListBoxObjects->hasFocus());
  // The navigation is the specified one: the name context set, then the refresh.
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxNameContext).back(),
            "ou=North.ou=Sales.o=Acme");
  EXPECT_EQ(Items(form_->ListBoxContainers).first(), "[ .. ]");
}

TEST_F(FindTest, AnEntryAListingCutShortDidNotComeToIsSaidSo) {
  StartAcme();
  FindText("n3");
  ASSERT_EQ(Bar()->Found().rowCount(), 1);
  // The listing of its container fails after its first batch.
  fault_->FailOn(DirOp::kDirList, fault_->Calls(DirOp::kDirList) + 1, kErrServerDown);
  Bar()->Results->setFocus();
  QTest::keyClick(Bar()->Results, Qt::Key_Return);
  EXPECT_EQ(Current(), "ou=North.ou=Sales.o=Acme");
  EXPECT_EQ(form_->ListBoxObjects->ItemIndex(), -1);
  EXPECT_EQ(form_->LabelStatus1->text(),
            "cn=n3 is not among the entries listed of ou=North.ou=Sales.o=Acme");
  EXPECT_FALSE(form_->LabelStatus2->text().isEmpty());  // the listing says it failed
}

TEST_F(FindTest, AnEntryOfATreeNoLongerShownIsNotGoneTo) {
  StartAcme();
  FindText("n1");
  ASSERT_EQ(Bar()->Found().rowCount(), 1);
  form_->ComboBoxTrees->setEditText("GLOBEX");
  ASSERT_EQ(Current(), "dc=globex");
  Bar()->Results->setFocus();
  QTest::keyClick(Bar()->Results, Qt::Key_Return);
  EXPECT_EQ(Current(), "dc=globex");
  EXPECT_EQ(form_->LabelStatus1->text(),
            "Could not go to cn=n1.ou=North.ou=Sales.o=Acme: it was found in another tree than the "
            "one shown");
}

TEST_F(FindTest, ADoubleClickGoesToATopEntryFoundFromTheRoot) {
  StartAcme();
  ASSERT_EQ(Client().DirSetContext(SharedContext, kCtxNameContext, "[root]"), kOk);
  form_->GetContainerInfo();
  FindText("other");
  ASSERT_EQ(Bar()->Found().rowCount(), 1);
  EXPECT_EQ(Row(0), (QStringList{"o=Other", "organization", "[root]"}));
  QRect rect = Bar()->Results->visualRect(Bar()->Found().index(0, 0));
  QTest::mouseClick(Bar()->Results->viewport(), Qt::LeftButton, {}, rect.center());
  QTest::mouseDClick(Bar()->Results->viewport(), Qt::LeftButton, {}, rect.center());
  EXPECT_EQ(Current(), "[root]");
  int selected = form_->ListBoxObjects->ItemIndex();
  ASSERT_GE(selected, 0);
  EXPECT_EQ(Items(form_->ListBoxObjects)[selected], "organization: o=Other");
}

TEST_F(FindTest, NoMatchIsSaidAsSuch) {
  StartAcme();
  FindText("no such name");
  EXPECT_EQ(Bar()->Found().rowCount(), 0);
  EXPECT_EQ(Bar()->Status->text(),
            "No entry below o=Acme has a name holding \u201cno such name\u201d");
}

TEST_F(FindTest, AnIncompleteSearchSaysSoAndNeverLooksLikeNoMatch) {
  StartAcme(
      "dn: ou=Away,o=Acme\nobjectClass: referral\nobjectClass: extensibleObject\nou: Away\n"
      "ref: ldap://elsewhere.example/ou=Away,o=Acme\n\n");
  FindText("zzz");
  EXPECT_EQ(Bar()->Found().rowCount(), 0);
  EXPECT_TRUE(Bar()->Status->text().startsWith("Could not search below o=Acme: "))
      << Bar()->Status->text().toStdString();
  EXPECT_TRUE(Bar()->Status->text().contains("elsewhere.example"));
  Bar()->Text->setText("n1");
  QTest::keyClick(Bar()->Text, Qt::Key_Return);
  EXPECT_EQ(Bar()->Found().rowCount(), 1);
  EXPECT_TRUE(Bar()->Status->text().startsWith("Search incomplete, 1 shown of 1 so far: "))
      << Bar()->Status->text().toStdString();
}

TEST_F(FindTest, EscStopsASearchAndWhatCameStaysMarkedCancelled) {
  Start(kGenConfig, {{"gen.ldif", UnitsLdif(100, 2000, 0)}});
  QTimer timer;
  int pumps = 0;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (++pumps == 3) QTest::keyClick(Bar()->Text, Qt::Key_Escape);
  });
  timer.start(0);
  FindText("d1");
  timer.stop();
  int rows = Bar()->Found().rowCount();
  EXPECT_GT(rows, 0);
  EXPECT_TRUE(Bar()->Status->text().startsWith("Search cancelled")) << Bar()->Status->text().toStdString();
  EXPECT_TRUE(form_->FindShown());  // the Esc stopped the search, not the bar
  EXPECT_FALSE(gate_->Cancelled());
}

TEST_F(FindTest, WhatIsNotShownIsCountedAndSaid) {
  Start(kGenConfig, {{"gen.ldif", UnitsLdif(3, 700, 0)}});
  FindText("d");
  EXPECT_EQ(Bar()->Found().rowCount(), 1000);
  EXPECT_EQ(Bar()->Status->text(), "First 1,000 shown of " + QLocale().toString(2100) +
                                       " entries found");
}

TEST_F(FindTest, TypingInAListBoxJumpsToTheRowThatStartsSo) {
  StartAcme();
  ASSERT_EQ(Client().DirSetContext(SharedContext, kCtxNameContext, "ou=Sales.o=Acme"), kOk);
  form_->GetContainerInfo();
  form_->ListBoxObjects->setFocus();
  QTest::keyClicks(form_->ListBoxObjects, "gro");
  int row = form_->ListBoxObjects->ItemIndex();
  ASSERT_GE(row, 0);
  EXPECT_EQ(Items(form_->ListBoxObjects)[row], "groupOfNames: cn=team");
  form_->ListBoxContainers->setFocus();
  QTest::keyClicks(form_->ListBoxContainers, "ou=n");
  row = form_->ListBoxContainers->ItemIndex();
  ASSERT_GE(row, 0);
  EXPECT_EQ(Items(form_->ListBoxContainers)[row], "ou=North");
  // And the container list's own shortcut acts on it.
  QTest::keyClick(form_->ListBoxContainers, Qt::Key_G, Qt::ControlModifier);
  EXPECT_EQ(Current(), "ou=North.ou=Sales.o=Acme");
}

}  // namespace
}  // namespace qm::test
