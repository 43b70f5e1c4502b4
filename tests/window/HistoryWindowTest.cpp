// The report window's History menu as real widgets over the demo workstation's ACME tree, with a
// private history store (QUILLMERE_HISTORY in a temporary folder): a kept snapshot says where it
// went and its id; after a change to the tree, a compare shows the deltas the change made, marks
// containers added and removed, says on every row a side that was not counted whole, and colours
// the treemap by change; What changed follows entries that moved or were renamed; the chart has a
// point per snapshot with the incomplete ones hollow; and a store that cannot be used says so
// while the report stays shown and the file stays as it was.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QHeaderView>
#include <QLegendMarker>
#include <QMessageBox>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>

#include "AsAUser.h"
#include "ChangesView.h"
#include "CompareView.h"
#include "HistoryChart.h"
#include "HistoryStore.h"
#include "ReportHistory.h"
#include "ReportWindow.h"
#include "SnapshotPicker.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

const std::string kDemoConfig =
    "[tree ACME_CORP]\nsource = acme.ldif\ndefault_context = o=Acme\nuser = cn=Admin.ou=IT.o=Acme\n"
    "[connection]\ntree = ACME_CORP_______________________\nprimary = yes\n";

std::string DemoAcme() {
  return ReadFileText(QM_SOURCE_DIR "/data/acme.ldif");
}

// The demo tree after a change: each unit of `gone` (and all below it) taken away, and a unit
// `added` with `devices` devices put under o=Acme. `removed` receives how many entries went with
// each.
std::string ChangedAcme(const std::vector<std::string>& gone, const std::string& added, int devices,
                        std::vector<int>& removed) {
  std::string ldif = DemoAcme();
  std::string out;
  removed.assign(gone.size(), 0);
  size_t at = 0;
  while (at < ldif.size()) {
    size_t end = ldif.find("\n\n", at);
    end = end == std::string::npos ? ldif.size() : end + 2;
    std::string block = ldif.substr(at, end - at);
    std::string dn = block.substr(0, block.find('\n'));
    bool kept = true;
    for (size_t g = 0; g < gone.size() && kept; ++g) {
      const std::string& unit = gone[g];
      if (dn.rfind("dn: ", 0) == 0 && dn.size() >= unit.size() &&
          dn.compare(dn.size() - unit.size(), unit.size(), unit) == 0) {
        ++removed[g];
        kept = false;
      }
    }
    if (kept) out += block;
    at = end;
  }
  out += "\ndn: " + added + "\nobjectClass: organizationalUnit\nou: x\n\n";
  for (int i = 0; i < devices; ++i) {
    out += "dn: cn=d" + std::to_string(i) + "," + added + "\nobjectClass: device\ncn: d" +
           std::to_string(i) + "\n\n";
  }
  return out;
}
std::string ChangedAcme(const std::string& gone, const std::string& added, int devices,
                        int& removed) {
  std::vector<int> counts;
  std::string out = ChangedAcme(std::vector<std::string>{gone}, added, devices, counts);
  removed = counts[0];
  return out;
}

class HistoryWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    history_ = historyDir_.Path() + "/history/history.sqlite";
    const char* old = std::getenv("QUILLMERE_HISTORY");
    if (old != nullptr) saved_ = old;
    hadOld_ = old != nullptr;
    setenv("QUILLMERE_HISTORY", history_.c_str(), 1);
  }
  void TearDown() override {
    WindowTest::TearDown();
    if (hadOld_) {
      setenv("QUILLMERE_HISTORY", saved_.c_str(), 1);
    } else {
      unsetenv("QUILLMERE_HISTORY");
    }
  }
  // Opens the report on the container shown, as Ctrl+R in the container list does.
  ReportWindow* OpenReport() {
    form_->ListBoxContainers->setFocus();
    QTest::keyClick(form_->ListBoxContainers, Qt::Key_R, Qt::ControlModifier);
    QList<ReportWindow*> reports = form_->findChildren<ReportWindow*>();
    EXPECT_FALSE(reports.isEmpty());
    if (reports.isEmpty()) return nullptr;
    ReportWindow* report = reports.last();
    EXPECT_FALSE(report->Running());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(report));
    return report;
  }
  // Presses `key` with Ctrl (and `more`) in the report window, as a user does.
  static void Press(ReportWindow* report, Qt::Key key,
                    Qt::KeyboardModifiers more = Qt::NoModifier) {
    report->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(report));
    QTest::keyClick(report->Tree, key, Qt::ControlModifier | more);
  }
  // A new workstation and window on the same configuration with `ldif` as the tree, as after a
  // restart; the history stays.
  void Restart(const std::string& ldif) {
    form_->close();
    form_.reset();
    MainForm = nullptr;
    SetDirClient(nullptr);
    gate_.reset();
    fault_.reset();
    real_.reset();
    Start(kDemoConfig, {{"acme.ldif", ldif}});
  }
  // Picks the `row`th snapshot in the picker that Compare with… opens, once it is up.
  void PickWhenAsked(int row, QStringList* shown) {
    QTimer::singleShot(0, [row, shown] {
      auto* picker = qobject_cast<SnapshotPicker*>(QApplication::activeModalWidget());
      ASSERT_NE(picker, nullptr);
      for (int i = 0; i < picker->List->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = picker->List->topLevelItem(i);
        shown->append(item->text(SnapshotPicker::kId) + " " + item->text(SnapshotPicker::kObjects) +
                      " " + item->text(SnapshotPicker::kCompleteness));
      }
      picker->List->setCurrentItem(picker->List->topLevelItem(row));
      QTest::keyClick(picker->List, Qt::Key_Return);
    });
  }
  static QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& name) {
    for (int i = 0; parent != nullptr && i < parent->childCount(); ++i) {
      if (parent->child(i)->text(ReportWindow::kName) == name) return parent->child(i);
    }
    return nullptr;
  }
  static int RowOf(const SubtreeReport& report, const std::string& container) {
    for (size_t i = 0; i < report.rows.size(); ++i) {
      if (report.rows[i].container == container) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<SnapshotSummary> Stored(const std::string& container = "o=Acme") {
    HistoryStore store;
    std::vector<SnapshotSummary> out;
    EXPECT_TRUE(store.Open(history_).Ok());
    EXPECT_TRUE(store.List("ACME_CORP", container, out).Ok());
    return out;
  }

  TempDir historyDir_;
  std::string history_;
  std::string saved_;
  bool hadOld_ = false;
};

TEST_F(HistoryWindowTest, KeepSnapshotSaysWhereAndItsIdAndKeepsTheReportAsShown) {
  Start(kDemoConfig, {{"acme.ldif", DemoAcme()}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  ASSERT_TRUE(report->History->KeepAction->isEnabled());
  const ReportRow& top = report->Report().rows[0];
  ASSERT_GT(top.subtreeObjects, 4000u);

  Press(report, Qt::Key_K);
  EXPECT_EQ(report->Status->text(), QString::fromStdString("Snapshot 1 kept in " + history_));
  Press(report, Qt::Key_K);
  EXPECT_EQ(report->Status->text(), QString::fromStdString("Snapshot 2 kept in " + history_));

  std::vector<SnapshotSummary> kept = Stored();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 2);
  EXPECT_EQ(kept[0].info.tree, "ACME_CORP");
  EXPECT_EQ(kept[0].info.container, "o=Acme");
  EXPECT_TRUE(kept[0].complete);
  EXPECT_EQ(kept[0].objectsInSubtree, top.subtreeObjects);
  EXPECT_EQ(kept[0].containersInSubtree, top.subtreeContainers);
  // Every row as the window showed it.
  HistoryStore store;
  ASSERT_TRUE(store.Open(history_).Ok());
  SnapshotSummary summary;
  SubtreeReport loaded;
  ASSERT_TRUE(store.Load(1, summary, loaded).Ok());
  ASSERT_EQ(loaded.rows.size(), report->Report().rows.size());
  for (size_t i = 0; i < loaded.rows.size(); ++i) {
    EXPECT_EQ(loaded.rows[i].container, report->Report().rows[i].container);
    EXPECT_EQ(loaded.rows[i].subtreeObjects, report->Report().rows[i].subtreeObjects);
  }
  report->close();
}

// A snapshot by hand, for the cases the demo tree cannot make: a part not read, a count stopped.
SubtreeReport SmallReport(uint32_t objects, bool unread, bool cancelled) {
  SubtreeTally tally;
  uint32_t top = tally.AddNode(-1, "o=Acme");
  uint32_t unit = tally.AddNode(static_cast<int32_t>(top), "ou=Sales");
  tally.Count(top, "organizationalUnit", 1);
  tally.Count(unit, "device", objects);
  if (unread) tally.Incomplete(unit, kErrSizeLimit);
  return BuildReport(tally, cancelled);
}

TEST_F(HistoryWindowTest, TheChartHasAPointPerSnapshotAndTheIncompleteOnesHollow) {
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(history_).Ok());
    int64_t id = 0;
    const struct {
      int64_t time;
      uint32_t objects;
      bool unread, cancelled;
    } kept[] = {{1700000000, 40, false, false},
                {1700086400, 44, true, false},
                {1700172800, 30, false, true},
                {1700259200, 52, false, false}};
    for (const auto& k : kept) {
      ASSERT_TRUE(store
                      .Save(SmallReport(k.objects, k.unread, k.cancelled),
                            {k.time, "ACME_CORP", "", "o=Acme"}, id)
                      .Ok());
    }
    // Another container's and another tree's snapshots stay out of the chart.
    ASSERT_TRUE(
        store.Save(SmallReport(7, false, false), {1700000100, "ACME_CORP", "", "ou=IT.o=Acme"}, id)
            .Ok());
    ASSERT_TRUE(
        store.Save(SmallReport(9, false, false), {1700000200, "GLOBEX", "", "o=Acme"}, id).Ok());
  }
  Start(kDemoConfig, {{"acme.ldif", DemoAcme()}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  // The report's own count joins them once kept.
  Press(report, Qt::Key_K);
  Press(report, Qt::Key_H);
  HistoryChart* chart = report->History->Chart();
  ASSERT_NE(chart, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(chart));

  std::vector<SnapshotSummary> stored = Stored();
  ASSERT_EQ(stored.size(), 5u);
  // A point per snapshot, oldest first, split by completeness; the line joins the whole ones.
  QList<QPointF> whole, hollow;
  for (size_t i = 0; i < stored.size(); ++i) {
    const SnapshotSummary& s = stored[stored.size() - 1 - i];
    SCOPED_TRACE(s.id);
    QPointF want(static_cast<double>(s.info.time) * 1000.0,
                 static_cast<double>(s.objectsInSubtree));
    if (s.complete && !s.cancelled) {
      whole << want;
    } else {
      hollow << want;
    }
    // The table lists the same snapshots, newest first, with what each lacks.
    int row = static_cast<int>(i);
    const SnapshotSummary& listed = stored[i];
    EXPECT_EQ(chart->Table->item(row, HistoryChart::kId)->text(), QString::number(listed.id));
    EXPECT_EQ(chart->Table->item(row, HistoryChart::kCompleteness)->text(), Completeness(listed));
  }
  EXPECT_EQ(chart->Table->rowCount(), 5);
  EXPECT_EQ(chart->Line->points(), whole);
  EXPECT_EQ(chart->CompletePoints->points(), whole);
  EXPECT_EQ(chart->IncompletePoints->points(), hollow);
  ASSERT_EQ(hollow.size(), 2);
  EXPECT_EQ(chart->Table->item(2, HistoryChart::kCompleteness)->text(), "partial: cancelled");
  EXPECT_TRUE(chart->Table->item(3, HistoryChart::kCompleteness)->text().startsWith("incomplete: "))
      << chart->Table->item(3, HistoryChart::kCompleteness)->text().toStdString();
  // Hollow: the inside is not the outline's colour.
  EXPECT_NE(chart->IncompletePoints->brush().color(), chart->IncompletePoints->pen().color());
  EXPECT_EQ(chart->CompletePoints->brush().color(), chart->CompletePoints->color());
  // The legend names both kinds of point, and the chart says what it shows without the picture.
  QStringList legend;
  for (QLegendMarker* marker : chart->View->chart()->legend()->markers()) {
    if (marker->isVisible()) legend << marker->label();
  }
  EXPECT_TRUE(legend.contains("Complete snapshot")) << legend.join(", ").toStdString();
  EXPECT_TRUE(legend.contains("Incomplete snapshot (a part not counted)"));
  EXPECT_EQ(chart->View->accessibleName(), "Chart of the objects in the subtree of o=Acme");
  EXPECT_TRUE(chart->View->accessibleDescription().startsWith("5 snapshots of o=Acme from "))
      << chart->View->accessibleDescription().toStdString();
  EXPECT_TRUE(chart->View->accessibleDescription().contains("2 incomplete, drawn hollow"));
  report->close();
}

// What the user sees when the store refuses: a box and the status line with the path and what is
// wrong, the report still shown, the file as it was.
TEST_F(HistoryWindowTest, AStoreThatCannotBeWrittenSaysSoAndLosesNothing) {
  std::string sound = historyDir_.Path() + "/sound.sqlite";
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(sound).Ok());
    int64_t id = 0;
    ASSERT_TRUE(
        store.Save(SmallReport(40, false, false), {1700000000, "ACME_CORP", "", "o=Acme"}, id)
            .Ok());
  }
  const std::string soundBytes = ReadFileText(sound);
  auto withBytes = [&](size_t at, const std::string& bytes) {
    std::string out = soundBytes;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  struct Case {
    const char* name;
    std::string content;  // the store's file; empty: the store in a read-only folder
    const char* says;     // in the box and the status line, after the path
    const char* advice;   // in the box
  } cases[] = {
      // user_version lives at byte 60 of the header, big-endian.
      {"a store of a newer schema", withBytes(60, std::string("\0\0\0\x07", 4)), "schema 7",
       "written by a later version"},
      {"a store with a page overwritten", withBytes(4096, std::string(4096, '\x5a')), "damaged",
       "move it aside"},
      {"a text file", std::string(5000, 'x'), "not an SQLite", "move it aside"},
      {"a store in a read-only folder", "", "its folder is read-only", "can be written"},
  };
  Start(kDemoConfig, {{"acme.ldif", DemoAcme()}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  const size_t rows = report->Report().rows.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = historyDir_.Path() + "/" + std::to_string(&c - cases);
    std::string path = folder + "/history.sqlite";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    {
      std::ofstream out(path, std::ios::binary);
      out << (c.content.empty() ? soundBytes : c.content);
    }
    const std::string before = ReadFileText(path);
    setenv("QUILLMERE_HISTORY", path.c_str(), 1);
    BoxCloser boxes;
    {
      bool readOnly = c.content.empty();
      if (readOnly) {
        ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
      }
      AsAUser user;
      ASSERT_TRUE(!readOnly || user.Lowered()) << "cannot set root's overriding capabilities aside";
      EXPECT_EQ(report->History->Keep(), 0);
      if (readOnly) {
        chmod(folder.c_str(), 0700);
      }
    }
    ASSERT_EQ(boxes.seen.size(), 1u);
    const QString text = boxes.seen[0].text;
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(text.startsWith("The snapshot was not kept.")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString(path + ": ")) && text.contains(c.says))
        << text.toStdString();
    EXPECT_TRUE(text.contains(c.advice)) << text.toStdString();
    EXPECT_TRUE(text.contains("\u201cSave as\u2026\u201d writes it to a file"))
        << text.toStdString();
    EXPECT_TRUE(report->Status->text().startsWith(
        QString::fromStdString("The snapshot was not kept: " + path + ": ")))
        << report->Status->text().toStdString();
    EXPECT_EQ(report->Report().rows.size(), rows);
    EXPECT_TRUE(report->SaveButton->isEnabled());
    EXPECT_TRUE(ReadFileText(path) == before) << "the file was changed";
  }
  report->close();
}

// Keep, change the tree, count again, compare: the deltas are what the change made, a unit taken
// away comes back as a removed row, a new one is marked added, the change sorts, and the treemap
// and its legend say which tiles grew and shrank.
TEST_F(HistoryWindowTest, CompareWithASnapshotShowsWhatTheChangeToTheTreeMade) {
  Start(kDemoConfig, {{"acme.ldif", DemoAcme()}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  const SubtreeReport first = report->Report();
  Press(report, Qt::Key_K);
  // ou=Export, and ou=Platform with the unit inside it.
  std::vector<int> removed;
  std::string changed =
      ChangedAcme({"ou=Export,ou=Sales,o=Acme", "ou=Platform,ou=Engineering,o=Acme"},
                  "ou=Partners,o=Acme", 4, removed);
  ASSERT_EQ(removed[0], 10);  // the unit and the 9 objects in it
  ASSERT_GT(removed[1], 2);
  Restart(changed);
  report = OpenReport();
  ASSERT_NE(report, nullptr);
  ASSERT_FALSE(report->History->Compare()->Active());
  const QColor financeBefore =
      report->Treemap->TileColour(RowOf(report->Report(), "ou=Finance.o=Acme"));

  QStringList shown;
  PickWhenAsked(0, &shown);
  Press(report, Qt::Key_D);
  ASSERT_TRUE(report->History->Compare()->Active());
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0],
            QStringLiteral("1 %1 complete")
                .arg(QLocale().toString(static_cast<qulonglong>(first.rows[0].subtreeObjects))));

  EXPECT_EQ(report->windowTitle(), "Subtree report of o=Acme \u2014 compared with snapshot 1");
  QTreeWidget* tree = report->Tree;
  ASSERT_EQ(tree->columnCount(), CompareView::kColumns);
  EXPECT_EQ(tree->headerItem()->text(CompareView::kBefore), "Before");
  QTreeWidgetItem* top = tree->topLevelItem(0);
  const uint64_t was = first.rows[0].subtreeObjects;
  EXPECT_EQ(top->text(CompareView::kBefore), QLocale().toString(static_cast<qulonglong>(was)));
  const int lost = removed[0] + removed[1];
  EXPECT_EQ(top->text(ReportWindow::kSubtree),
            QLocale().toString(static_cast<qulonglong>(was - lost + 5)));
  EXPECT_EQ(top->text(CompareView::kDelta), QString::number(5 - lost));
  EXPECT_EQ(top->text(CompareView::kChange), "");
  QTreeWidgetItem* sales = Child(top, "ou=Sales");
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(sales->text(CompareView::kDelta), "-10");
  QTreeWidgetItem* exportUnit = Child(sales, "ou=Export");
  ASSERT_NE(exportUnit, nullptr) << "the removed unit is not shown";
  EXPECT_EQ(exportUnit->text(CompareView::kChange), "removed");
  EXPECT_EQ(exportUnit->text(CompareView::kBefore), "9");
  EXPECT_EQ(exportUnit->text(CompareView::kDelta), "-9");
  EXPECT_EQ(exportUnit->text(ReportWindow::kSubtree), "\u2014");
  QTreeWidgetItem* partners = Child(top, "ou=Partners");
  ASSERT_NE(partners, nullptr);
  EXPECT_EQ(partners->text(CompareView::kChange), "added");
  EXPECT_EQ(partners->text(CompareView::kBefore), "\u2014");
  EXPECT_EQ(partners->text(CompareView::kDelta), "+4");
  // A removed unit inside a removed unit stands under it.
  QTreeWidgetItem* engineering = Child(top, "ou=Engineering");
  ASSERT_NE(engineering, nullptr);
  EXPECT_EQ(engineering->text(CompareView::kDelta), QString::number(-removed[1]));
  QTreeWidgetItem* platform = Child(engineering, "ou=Platform");
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->text(CompareView::kChange), "removed");
  EXPECT_EQ(platform->text(CompareView::kBefore), QString::number(removed[1] - 1));
  QTreeWidgetItem* team = Child(platform, "ou=Team Platform");
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(team->text(CompareView::kChange), "removed");
  EXPECT_TRUE(engineering->isExpanded() && platform->isExpanded());
  QTreeWidgetItem* finance = Child(top, "ou=Finance");
  ASSERT_NE(finance, nullptr);
  EXPECT_EQ(finance->text(CompareView::kDelta), "0");
  EXPECT_TRUE(report->History->Compare()->Summary->text().contains("1 container added, 3 removed"))
      << report->History->Compare()->Summary->text().toStdString();

  // Sorted by change, the grown unit comes first one way and the shrunk one the other, the
  // removed row among them.
  ASSERT_NE(removed[1], 10);
  const QString shrunkMost = removed[1] > 10 ? "ou=Engineering" : "ou=Sales";
  tree->sortByColumn(CompareView::kDelta, Qt::DescendingOrder);
  EXPECT_EQ(top->child(0)->text(ReportWindow::kName), "ou=Partners");
  EXPECT_EQ(top->child(top->childCount() - 1)->text(ReportWindow::kName), shrunkMost);
  tree->sortByColumn(CompareView::kDelta, Qt::AscendingOrder);
  EXPECT_EQ(top->child(0)->text(ReportWindow::kName), shrunkMost);
  EXPECT_EQ(sales->child(0)->text(ReportWindow::kName), "ou=Export");
  tree->sortByColumn(ReportWindow::kSubtree, Qt::DescendingOrder);
  EXPECT_EQ(sales->child(sales->childCount() - 1)->text(ReportWindow::kName), "ou=Export");

  // The class table of ou=Sales: before and change per class, and they add up to the row's.
  tree->setCurrentItem(sales);
  QTableWidget* classes = report->Classes;
  ASSERT_EQ(classes->columnCount(), CompareView::kClassColumns);
  int64_t sum = 0;
  for (int r = 0; r < classes->rowCount(); ++r) {
    sum += classes->item(r, CompareView::kClassDelta)->data(ReportWindow::kSortRole).toLongLong();
  }
  EXPECT_EQ(sum, -10);
  // A removed container's classes are those it had.
  tree->setCurrentItem(exportUnit);
  ASSERT_GT(classes->rowCount(), 0);
  for (int r = 0; r < classes->rowCount(); ++r) {
    EXPECT_EQ(classes->item(r, 1)->text(), "0");
    EXPECT_EQ(classes->item(r, CompareView::kClassDelta)->text(),
              "-" + classes->item(r, CompareView::kClassBefore)->text());
  }

  // The treemap by change, with its legend.
  const SubtreeReport& now = report->Report();
  TreemapView* map = report->Treemap;
  EXPECT_EQ(map->TileColour(RowOf(now, "ou=Partners.o=Acme")), BandColour(ChangeBand::kAdded));
  QColor salesColour = map->TileColour(RowOf(now, "ou=Sales.o=Acme"));
  EXPECT_TRUE(salesColour == BandColour(ChangeBand::kShrank) ||
              salesColour == BandColour(ChangeBand::kShrankMuch));
  EXPECT_EQ(map->TileColour(RowOf(now, "ou=Finance.o=Acme")), BandColour(ChangeBand::kSame));
  // The window's legend says what the change colours mean, with the objects directly in the
  // containers of each.
  EXPECT_EQ(report->Colouring->currentText(), "Colour by change");
  EXPECT_EQ(report->Treemap->CurrentColouring(), TreemapView::Colouring::kByChange);
  auto legendText = [&] {
    QStringList out;
    for (int i = 0; i < report->Legend->count(); ++i) out << report->Legend->item(i)->text();
    return out;
  };
  QStringList legend = legendText();
  ASSERT_FALSE(legend.isEmpty());
  EXPECT_EQ(legend[0], "added (4)");  // ou=Partners and its 4 devices
  EXPECT_EQ(report->Legend->item(0)->data(Qt::UserRole).value<QColor>(),
            BandColour(ChangeBand::kAdded));
  // Every object of the report is in one band.
  uint64_t inBands = 0;
  for (const QString& entry : legend) {
    QString figure = entry.section('(', -1).chopped(1);
    inBands += QLocale().toULongLong(figure);
  }
  EXPECT_EQ(inBands, now.rows[0].subtreeObjects) << legend.join(", ").toStdString();
  // Ctrl+G turns it off and on, and so does the colouring box.
  Press(report, Qt::Key_G);
  EXPECT_EQ(map->TileColour(RowOf(now, "ou=Finance.o=Acme")), financeBefore);
  EXPECT_FALSE(legendText().contains("added (4)"));
  EXPECT_EQ(report->Colouring->currentIndex(), 0);
  Press(report, Qt::Key_G);
  EXPECT_EQ(map->TileColour(RowOf(now, "ou=Finance.o=Acme")), BandColour(ChangeBand::kSame));
  report->Colouring->setCurrentIndex(0);
  EXPECT_FALSE(report->History->ColourByChangeAction->isChecked());
  EXPECT_EQ(map->TileColour(RowOf(now, "ou=Finance.o=Acme")), financeBefore);
  report->Colouring->setCurrentIndex(report->Colouring->findText("Colour by change"));
  EXPECT_TRUE(report->History->ColourByChangeAction->isChecked());
  EXPECT_EQ(map->TileColour(RowOf(now, "ou=Finance.o=Acme")), BandColour(ChangeBand::kSame));
  // The compare columns stand beside the count they compare, and the way to each change is open.
  EXPECT_EQ(tree->header()->visualIndex(CompareView::kBefore), ReportWindow::kSubtree + 1);
  EXPECT_EQ(tree->header()->visualIndex(CompareView::kDelta), ReportWindow::kSubtree + 2);
  EXPECT_TRUE(sales->isExpanded());

  // Ctrl+Shift+D: the report alone again.
  Press(report, Qt::Key_D, Qt::ShiftModifier);
  EXPECT_FALSE(report->History->Compare()->Active());
  EXPECT_EQ(tree->columnCount(), ReportWindow::kColumns);
  EXPECT_EQ(Child(sales, "ou=Export"), nullptr);
  EXPECT_EQ(classes->columnCount(), 3);
  EXPECT_EQ(map->TileColour(RowOf(now, "ou=Finance.o=Acme")), financeBefore);
  EXPECT_EQ(report->Colouring->findText("Colour by change"), -1);
  EXPECT_FALSE(report->History->Bar()->isVisibleTo(report));
  EXPECT_EQ(report->windowTitle(), "Subtree report of o=Acme");
  report->close();
}

// A snapshot that was not counted whole: every row it touches says so, and its tiles are not
// coloured as a change.
TEST_F(HistoryWindowTest, AnIncompleteSideIsSaidInEveryRowItTouches) {
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(history_).Ok());
    int64_t id = 0;
    ASSERT_TRUE(
        store.Save(SmallReport(40, true, false), {1700000000, "ACME_CORP", "", "o=Acme"}, id).Ok());
  }
  Start(kDemoConfig, {{"acme.ldif", DemoAcme()}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  ASSERT_TRUE(report->History->CompareWith(1));
  const ReportComparison& c = report->History->Compare()->Comparison();
  ASSERT_FALSE(c.beforeComplete);
  int checked = 0;
  for (size_t i = 0; i < c.rows.size(); ++i) {
    QTreeWidgetItem* item = report->History->Compare()->ItemOf(i);
    ASSERT_NE(item, nullptr) << c.rows[i].container;
    SCOPED_TRACE(c.rows[i].container);
    EXPECT_TRUE(item->text(CompareView::kChange).contains("incomplete before: "))
        << item->text(CompareView::kChange).toStdString();
    EXPECT_TRUE(item->toolTip(CompareView::kDelta).startsWith("Not to be trusted as a change"));
    if (c.rows[i].afterRow >= 0) {
      EXPECT_EQ(report->Treemap->TileColour(c.rows[i].afterRow), BandColour(ChangeBand::kUnsure));
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
  // ou=Sales was the part not read: its row names the cause.
  QTreeWidgetItem* sales = Child(report->Tree->topLevelItem(0), "ou=Sales");
  ASSERT_NE(sales, nullptr);
  EXPECT_TRUE(sales->text(CompareView::kChange).contains("size limit"))
      << sales->text(CompareView::kChange).toStdString();
  EXPECT_TRUE(report->History->Compare()->Summary->text().contains("(incomplete: "))
      << report->History->Compare()->Summary->text().toStdString();

  // A snapshot that is not there says so, and the comparison shown stays.
  BoxCloser boxes;
  EXPECT_FALSE(report->History->CompareWith(99));
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_TRUE(boxes.seen[0].text.startsWith("The snapshot could not be compared."))
      << boxes.seen[0].text.toStdString();
  EXPECT_TRUE(report->History->Compare()->Active());
  report->close();
}

// Two reports of o=Acme that kept their entries, made by hand: what moved, was renamed, came and
// went since the snapshot, one row each with its containers.
SubtreeReport WithEntries(const std::vector<std::array<std::string, 3>>& entries,
                          bool keep = true) {
  SubtreeTally tally;
  tally.hasEntries = keep;
  uint32_t top = tally.AddNode(-1, "o=Acme");
  std::map<std::string, uint32_t> unit{
      {"ou=Sales", tally.AddNode(static_cast<int32_t>(top), "ou=Sales")},
      {"ou=IT", tally.AddNode(static_cast<int32_t>(top), "ou=IT")}};
  for (const auto& [container, rdn, id] : entries) {
    tally.CountEntry(unit.at(container), "person", IdentityFrom(id), rdn);
  }
  return BuildReport(tally, false);
}

TEST_F(HistoryWindowTest, WhatChangedListsEntriesAddedRemovedMovedAndRenamed) {
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(history_).Ok());
    int64_t id = 0;
    ASSERT_TRUE(store
                    .Save(WithEntries({{"ou=Sales", "cn=Ann", "a"},
                                       {"ou=Sales", "cn=Bob", "b"},
                                       {"ou=IT", "cn=Cy", "c"},
                                       {"ou=IT", "cn=Dan", "d"}}),
                          {1700000000, "ACME_CORP", "", "o=Acme"}, id)
                    .Ok());
    ASSERT_TRUE(store
                    .Save(WithEntries({{"ou=IT", "cn=Dan", "d"}}, false),
                          {1700000001, "ACME_CORP", "", "o=Acme"}, id)
                    .Ok());
  }
  Start(kDemoConfig, {{"acme.ldif", DemoAcme()}});
  auto* report = new ReportWindow(nullptr, form_.get());
  report->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(report));
  report->ShowReport(WithEntries({{"ou=IT", "cn=Ann", "a"},
                                  {"ou=Sales", "cn=Robert", "b"},
                                  {"ou=IT", "cn=Dan", "d"},
                                  {"ou=Sales", "cn=Eve", "e"}}));
  ASSERT_TRUE(report->History->CompareWith(1));
  ASSERT_TRUE(report->History->ChangesAction->isEnabled());
  Press(report, Qt::Key_E);
  ChangesView* changes = report->History->Changes();
  ASSERT_NE(changes, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(changes));
  EXPECT_EQ(changes->Summary->text(), "1 entries added, 1 removed, 1 moved, 1 renamed.");
  QStringList rows;
  for (int i = 0; i < changes->List->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = changes->List->topLevelItem(i);
    QStringList cells;
    for (int c = 0; c < ChangesView::kColumns; ++c) cells << item->text(c);
    rows << cells.join("|");
  }
  EXPECT_EQ(
      rows,
      (QStringList{
          "moved|cn=Ann.ou=IT.o=Acme|person|cn=Ann.ou=Sales.o=Acme|ou=Sales.o=Acme|ou=IT.o=Acme|",
          "removed|cn=Cy.ou=IT.o=Acme|person||ou=IT.o=Acme||",
          "added|cn=Eve.ou=Sales.o=Acme|person|||ou=Sales.o=Acme|",
          "renamed|cn=Robert.ou=Sales.o=Acme|person|cn=Bob.ou=Sales.o=Acme|ou=Sales.o=Acme|ou="
          "Sales.o=Acme|",
      }))
      << rows.join("\n").toStdString();
  EXPECT_EQ(changes->List->accessibleName(), "Entries that changed");

  // Against a snapshot that kept no entries it says why, and lists nothing.
  ASSERT_TRUE(report->History->CompareWith(2));
  EXPECT_EQ(report->History->Changes(), changes);
  EXPECT_TRUE(changes->Summary->text().startsWith("The entries cannot be compared: "))
      << changes->Summary->text().toStdString();
  EXPECT_EQ(changes->List->topLevelItemCount(), 0);
  report->close();
}

// On the demo tree with two entries that carry an entryUUID: Keep snapshot with entries counts
// again with the entries and keeps them, Keep snapshot the counts alone; after a change to the tree, What changed
// follows the entry that moved and the one that was renamed, and lists the unit taken away entry
// by entry.
TEST_F(HistoryWindowTest, KeepWithEntriesKeepsThemAndWhatChangedFollowsEntriesOnTheDemoTree) {
  auto withTracked = [](std::string ldif, const std::string& mover, const std::string& named) {
    ldif += "\ndn: " + mover +
            "\nobjectClass: device\nentryUUID: 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n\n";
    ldif += "dn: " + named +
            "\nobjectClass: device\nentryUUID: 1a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n\n";
    return ldif;
  };
  Start(kDemoConfig, {{"acme.ldif", withTracked(DemoAcme(), "cn=Mover,ou=Finance,o=Acme",
                                                "cn=Old Name,ou=IT,o=Acme")}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  // An LDIF tree has no change feed: its report holds no entries until they are asked for, and
  // Keep snapshot with entries counts again with them first.
  EXPECT_FALSE(report->Report().hasEntries);
  ASSERT_TRUE(report->History->KeepEntriesAction->isEnabled());
  Press(report, Qt::Key_K, Qt::ShiftModifier);
  ASSERT_FALSE(report->Running());
  ASSERT_TRUE(report->Report().hasEntries);
  const uint64_t objects = report->Report().rows[0].subtreeObjects;
  EXPECT_EQ(
      report->Status->text(),
      QString::fromStdString("Snapshot 1 with " +
                             QLocale().toString(static_cast<qulonglong>(objects)).toStdString() +
                             " entries kept in " + history_));
  std::vector<SnapshotSummary> kept = Stored();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].hasEntries);
  EXPECT_EQ(kept[0].entries, objects);
  // A plain keep of the same report keeps its counts alone.
  Press(report, Qt::Key_K);
  kept = Stored();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept[0].hasEntries);
  EXPECT_EQ(kept[0].objectsInSubtree, objects);

  int removed = 0;
  std::string changed =
      withTracked(ChangedAcme("ou=Export,ou=Sales,o=Acme", "ou=Partners,o=Acme", 2, removed),
                  "cn=Mover,ou=IT,o=Acme", "cn=New Name,ou=IT,o=Acme");
  Restart(changed);
  report = OpenReport();
  ASSERT_NE(report, nullptr);
  Press(report, Qt::Key_K, Qt::ShiftModifier);
  ASSERT_TRUE(report->Report().hasEntries);
  ASSERT_TRUE(report->History->CompareWith(1));
  Press(report, Qt::Key_E);
  ChangesView* changes = report->History->Changes();
  ASSERT_NE(changes, nullptr);
  // The unit and what was in it, one row each; the new unit and its 2 devices.
  EXPECT_EQ(changes->Summary->text(),
            QStringLiteral("3 entries added, %1 removed, 1 moved, 1 renamed.").arg(removed));
  QStringList moves;
  int removedRows = 0;
  for (int i = 0; i < changes->List->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = changes->List->topLevelItem(i);
    QString kind = item->text(ChangesView::kChange);
    if (kind == "removed") {
      ++removedRows;
      EXPECT_TRUE(item->text(ChangesView::kEntry).endsWith("ou=Export.ou=Sales.o=Acme"))
          << item->text(ChangesView::kEntry).toStdString();
    }
    if (kind == "moved" || kind == "renamed") {
      moves << kind + " " + item->text(ChangesView::kBefore) + " > " +
                   item->text(ChangesView::kEntry) + " (" +
                   item->text(ChangesView::kFromContainer) + " > " +
                   item->text(ChangesView::kToContainer) + ")";
    }
  }
  EXPECT_EQ(removedRows, removed);
  moves.sort();
  EXPECT_EQ(moves, (QStringList{
                       "moved cn=Mover.ou=Finance.o=Acme > cn=Mover.ou=IT.o=Acme "
                       "(ou=Finance.o=Acme > ou=IT.o=Acme)",
                       "renamed cn=Old Name.ou=IT.o=Acme > cn=New Name.ou=IT.o=Acme (ou=IT.o=Acme "
                       "> ou=IT.o=Acme)",
                   }));
  report->close();
}

}  // namespace
}  // namespace qm::test
