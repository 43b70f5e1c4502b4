// What a screen reader is given, read through Qt's accessibility interfaces as its bridge reads
// them: the names of the main window's controls, the rows of both lists as they change with the
// container shown, and the report's treemap as nested tiles with their names and objects.
#include <QAccessible>
#include <QAccessibleInterface>

#include "ReportWindow.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

class AccessibilityTest : public WindowTest {
 protected:
  void SetUp() override {
    Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  }
  static QAccessibleInterface* Of(QObject* object) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    EXPECT_NE(iface, nullptr);
    return iface;
  }
  // The names of an interface's children, as a screen reader lists them.
  static QStringList ChildNames(QAccessibleInterface* iface) {
    QStringList out;
    for (int i = 0; i < iface->childCount(); ++i) {
      QAccessibleInterface* child = iface->child(i);
      out << (child != nullptr ? child->text(QAccessible::Name) : QStringLiteral("<null>"));
    }
    return out;
  }
};

TEST_F(AccessibilityTest, EveryControlOfTheMainWindowHasANameAndADescription) {
  // The tree box is named by the tree it shows, as Qt names combo boxes on Linux, and a label
  // says what it is.
  QAccessibleInterface* trees = Of(form_->ComboBoxTrees);
  ASSERT_NE(trees, nullptr);
  EXPECT_EQ(trees->role(), QAccessible::ComboBox);
  EXPECT_EQ(trees->text(QAccessible::Name), "ACME");
  EXPECT_FALSE(trees->text(QAccessible::Description).isEmpty());
  QStringList labels;
  for (const auto& [label, relation] : trees->relations(QAccessible::Label)) {
    labels << label->text(QAccessible::Name);
  }
  EXPECT_EQ(labels, QStringList{"Tree"});

  struct Named {
    QWidget* widget;
    QString name;
    QAccessible::Role role;
  } controls[] = {
      {form_->EditCurrentContainer, "Current Container", QAccessible::EditableText},
      {form_->EditMyName, "My User Name", QAccessible::EditableText},
      {form_->Button1, "Count Objects", QAccessible::Button},
      {form_->Button2, "Count Objects in Subtree", QAccessible::Button},
      {form_->ListBoxContainers, "Containers", QAccessible::List},
      {form_->ListBoxObjects, "Objects", QAccessible::List},
  };
  for (const Named& c : controls) {
    SCOPED_TRACE(c.name.toStdString());
    QAccessibleInterface* iface = Of(c.widget);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->text(QAccessible::Name), c.name);
    EXPECT_EQ(iface->role(), c.role);
    EXPECT_FALSE(iface->text(QAccessible::Description).isEmpty());
  }
  // The window is a window to a screen reader, which then says its title.
  EXPECT_EQ(Of(form_.get())->role(), QAccessible::Window);
  EXPECT_EQ(Of(form_.get())->text(QAccessible::Name), "Quillmere");
  // A status label is named by the result it shows.
  QTest::mouseClick(form_->Button1, Qt::LeftButton);
  EXPECT_EQ(Of(form_->LabelStatus1)->text(QAccessible::Name), "3 objects in o=Acme");
}

TEST_F(AccessibilityTest, BothListsExposeTheirRowsAndFollowTheContainerShown) {
  QAccessibleInterface* containers = Of(form_->ListBoxContainers);
  QAccessibleInterface* objects = Of(form_->ListBoxObjects);
  ASSERT_NE(containers, nullptr);
  ASSERT_NE(objects, nullptr);
  EXPECT_EQ(ChildNames(containers), Items(form_->ListBoxContainers));
  EXPECT_EQ(ChildNames(containers), (QStringList{"[ .. ]", "ou=Empty", "ou=Sales"}));
  EXPECT_EQ(ChildNames(objects),
            (QStringList{"organizationalUnit: ou=Empty", "organizationalUnit: ou=Sales",
                         "person: cn=Admin"}));
  QAccessibleInterface* sales = containers->child(2);
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(sales->role(), QAccessible::ListItem);
  EXPECT_EQ(sales->parent(), containers);
  EXPECT_EQ(containers->indexOfChild(sales), 2);
  EXPECT_FALSE(sales->state().selected);
  // Where the row is on screen, and which row is there.
  QRect rect = sales->rect();
  EXPECT_TRUE(rect.isValid());
  EXPECT_EQ(containers->childAt(rect.center().x(), rect.center().y()), sales);

  // Its action selects it, as a click does.
  ASSERT_NE(sales->actionInterface(), nullptr);
  sales->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
  EXPECT_EQ(form_->ListBoxContainers->ItemIndex(), 2);
  EXPECT_TRUE(sales->state().selected);
  EXPECT_TRUE(sales->state().focused);
  EXPECT_FALSE(containers->child(1)->state().selected);

  // Into ou=Sales: fewer rows, and the ones there are name what is shown now.
  DoubleClick("ou=Sales");
  ASSERT_EQ(Current(), "ou=Sales.o=Acme");
  EXPECT_EQ(containers->childCount(), 2);
  EXPECT_EQ(ChildNames(containers), (QStringList{"[ .. ]", "ou=North"}));
  EXPECT_EQ(containers->child(2), nullptr);
  EXPECT_EQ(ChildNames(objects),
            (QStringList{"device: cn=s1", "device: cn=s2", "groupOfNames: cn=team",
                         "organizationalUnit: ou=North"}));
}

TEST_F(AccessibilityTest, TheReportsTreeTableAndTreemapExposeTheirEntries) {
  form_->ListBoxContainers->setFocus();
  QTest::keyClick(form_->ListBoxContainers, Qt::Key_R, Qt::ControlModifier);
  auto* report = form_->findChild<ReportWindow*>();
  ASSERT_NE(report, nullptr);
  report->resize(1100, 700);
  QTest::qWait(0);

  EXPECT_EQ(Of(report)->role(), QAccessible::Window);
  QAccessibleInterface* tree = Of(report->Tree);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->text(QAccessible::Name), "Containers of the report");
  ASSERT_NE(tree->tableInterface(), nullptr);
  // o=Acme expanded: itself and its two units, largest first.
  EXPECT_EQ(tree->tableInterface()->rowCount(), 3);
  EXPECT_EQ(tree->tableInterface()->cellAt(1, ReportWindow::kName)->text(QAccessible::Name),
            "ou=Sales");
  EXPECT_EQ(tree->tableInterface()->cellAt(1, ReportWindow::kSubtree)->text(QAccessible::Name),
            "7");

  QAccessibleInterface* classes = Of(report->Classes);
  ASSERT_NE(classes->tableInterface(), nullptr);
  EXPECT_EQ(classes->text(QAccessible::Name), "Classes in o=Acme");
  EXPECT_EQ(classes->tableInterface()->rowCount(), 4);
  EXPECT_EQ(classes->tableInterface()->cellAt(0, 0)->text(QAccessible::Name), "device");

  QAccessibleInterface* legend = Of(report->Legend);
  EXPECT_EQ(legend->text(QAccessible::Name), "Legend");
  ASSERT_NE(legend->tableInterface(), nullptr);
  EXPECT_GE(legend->tableInterface()->rowCount(), 2);
  EXPECT_EQ(legend->tableInterface()->cellAt(0, 0)->text(QAccessible::Name), "device (5)");

  // The treemap: the top's tile, the tiles inside it largest first, and theirs.
  QAccessibleInterface* map = Of(report->Treemap);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->text(QAccessible::Name), "Treemap");
  EXPECT_EQ(map->role(), QAccessible::List);
  ASSERT_EQ(map->childCount(), 1);
  QAccessibleInterface* top = map->child(0);
  EXPECT_EQ(top->text(QAccessible::Name), "o=Acme: 10 objects");
  EXPECT_EQ(top->role(), QAccessible::ListItem);
  EXPECT_EQ(top->parent(), map);
  EXPECT_TRUE(top->text(QAccessible::Description).contains("100.0 % of the report"));
  // ou=Empty holds nothing and has no tile.
  EXPECT_EQ(ChildNames(top), (QStringList{"ou=Sales: 7 objects"}));
  QAccessibleInterface* sales = top->child(0);
  EXPECT_EQ(sales->parent(), top);
  EXPECT_EQ(top->indexOfChild(sales), 0);
  EXPECT_EQ(ChildNames(sales), (QStringList{"ou=North: 3 objects"}));
  QRect rect = sales->child(0)->rect();
  EXPECT_EQ(sales->childAt(rect.center().x(), rect.center().y()), sales->child(0));
  // Pressing a tile selects its container, in the tree too, and marks the tile.
  ASSERT_NE(sales->actionInterface(), nullptr);
  sales->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(report->Tree->currentItem()->text(ReportWindow::kName), "ou=Sales");
  EXPECT_TRUE(sales->state().selected);
  EXPECT_FALSE(top->state().selected);

  // The arrow keys walk the tiles as the tree: down into the largest, up to the container.
  report->Treemap->setFocus();
  report->SelectRow(0);
  QTest::keyClick(report->Treemap, Qt::Key_Down);
  EXPECT_EQ(report->Tree->currentItem()->text(ReportWindow::kName), "ou=Sales");
  QTest::keyClick(report->Treemap, Qt::Key_Down);
  EXPECT_EQ(report->Tree->currentItem()->text(ReportWindow::kName), "ou=North");
  QTest::keyClick(report->Treemap, Qt::Key_Up);
  EXPECT_EQ(report->Tree->currentItem()->text(ReportWindow::kName), "ou=Sales");

  // A new report gives new tiles.
  SubtreeTally tally;
  tally.AddNode(-1, "o=New");
  tally.Count(0, "device", 2);
  report->ShowReport(BuildReport(tally, false));
  ASSERT_EQ(map->childCount(), 1);
  EXPECT_EQ(map->child(0)->text(QAccessible::Name), "o=New: 2 objects");
  EXPECT_EQ(map->child(0)->childCount(), 0);
  report->close();
}

}  // namespace
}  // namespace qm::test
