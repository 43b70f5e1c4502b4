// The subtree report window as real widgets: opened from the container list, its tree and its
// sorting, the classes of the selected container, the treemap's tiles, colours, legend, labels,
// tooltips and clicks, figures that are never cut, the exported files and the name proposed for
// them, Esc while it counts and when it is idle, Refresh, and the marks of a part that could not be
// read.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScrollBar>
#include <QStandardPaths>

#include <algorithm>

#include "Dirsrv.h"
#include "ReportWindow.h"
#include "ScaleLdapServer.h"
#include "Slapd.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

// Opens the subtree report, in most tests with a key in the main window, and compares what its
// widgets show with the figures in Report(). The index of a row in that report links the parts: a
// click on a tile selects the row's container in the tree, and SelectedRow leads back from the
// tree to the row. Some tests run a slapd or 389 server and change its entries to see what Refresh
// reads again. Others fill a tally in code and pass it through BuildReport to ShowReport, to get
// states and figures that are awkward to obtain from a directory.
class ReportWindowTest : public WindowTest {
 protected:
  // Opens the report on the container shown with Ctrl+R in the container list.
  ReportWindow* OpenReport() {
    form_->ListBoxContainers->setFocus();
    QTest::keyClick(form_->ListBoxContainers, Qt::Key_R, Qt::ControlModifier);
    // The report is a child of the main window, which is how it is found. The key click returns
    // once the count has ended, so Running() is already false. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value; callers assert on the null pointer
    // themselves.
    auto* report = form_->findChild<ReportWindow*>();
    EXPECT_NE(report, nullptr);
    if (report != nullptr) {
      EXPECT_FALSE(report->Running());
    }
    return report;
  }
  // QTreeWidget moves the items themselves when it sorts, so the child order read here is the
  // order on screen.
  static QStringList Column(QTreeWidgetItem* parent, int column) {
    QStringList out;
    for (int i = 0; i < parent->childCount(); ++i) out << parent->child(i)->text(column);
    return out;
  }
  // Looks at direct children only and gives null when none has the name, which one test uses to
  // show that a container has gone.
  static QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& name) {
    for (int i = 0; i < parent->childCount(); ++i) {
      if (parent->child(i)->text(ReportWindow::kName) == name) return parent->child(i);
    }
    return nullptr;
  }
};

TEST_F(ReportWindowTest, TreeSortsLargestFirstAndSelectionShowsTheClasses) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->Tree->topLevelItemCount(), 1);
  QTreeWidgetItem* top = report->Tree->topLevelItem(0);
  EXPECT_EQ(top->text(ReportWindow::kName), "o=Acme");
  // The container itself is not counted: 3 objects directly in it, 4 in ou=Sales and 3 in ou=North
  // make 10. The share of ou=Sales is its 7 of those 10, which gives 70.0 %.
  EXPECT_EQ(top->text(ReportWindow::kSubtree), "10");
  EXPECT_EQ(top->text(ReportWindow::kDirect), "3");
  EXPECT_EQ(top->text(ReportWindow::kContainers), "3");
  EXPECT_EQ(Column(top, ReportWindow::kName), (QStringList{"ou=Sales", "ou=Empty"}));
  EXPECT_EQ(Column(top, ReportWindow::kShare), (QStringList{"70.0 %", "0.0 %"}));
  EXPECT_TRUE(report->Status->text().startsWith("10 objects in 3 containers below o=Acme"))
      << report->Status->text().toStdString();

  // The class table says whose classes it shows.
  EXPECT_EQ(report->ClassesTitle->text(), "Classes in o=Acme");

  // By name on a click of its header, by size again on a click of that column's.
  QHeaderView* header = report->Tree->header();
  // The click goes to the header's viewport, a few pixels inside the section, and uses the
  // viewport position so that it still hits if the header is scrolled.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(ReportWindow::kName) + 5, 5));
  EXPECT_EQ(Column(top, ReportWindow::kName).first(), "ou=Empty");
  report->Tree->sortByColumn(ReportWindow::kSubtree, Qt::DescendingOrder);
  EXPECT_EQ(Column(top, ReportWindow::kName).first(), "ou=Sales");

  // ou=Sales: ou=North and its 3 devices, 2 devices, a group.
  report->Tree->setCurrentItem(Child(top, "ou=Sales"));
  ASSERT_EQ(report->Classes->rowCount(), 3);
  EXPECT_EQ(report->Classes->item(0, 0)->text(), "device");
  EXPECT_EQ(report->Classes->item(0, 1)->text(), "5");
  // 5 devices of the 7 objects below ou=Sales: the table covers the whole subtree and not just the
  // 2 devices directly in it.
  EXPECT_EQ(report->Classes->item(0, 2)->text(), "71.4 %");
  // SelectedRow is an index into the report's rows, whatever order the tree is sorted in at the
  // moment.
  EXPECT_EQ(report->Report().rows[report->SelectedRow()].container, "ou=Sales.o=Acme");
  EXPECT_EQ(report->ClassesTitle->text(), "Classes in ou=Sales.o=Acme");
  EXPECT_EQ(report->Classes->accessibleName(), "Classes in ou=Sales.o=Acme");
  report->close();
}

TEST_F(ReportWindowTest, TreemapTilesNestByShareAndAClickSelectsTheirContainer) {
  // The file is written before Start, which is therefore given no files of its own. The later
  // entries are appended to the generated ones, so the units they sit in already exist.
  dir_.Write("gen.ldif", UnitsLdif(12, 0, 3) + [] {
    // Units of different sizes, one with units inside.
    std::string l;
    for (int u = 0; u < 12; ++u) {
      // Unit u gets 3u + 1 devices, from 1 in ou=u0 to 34 in ou=u11, so the tiles differ clearly
      // in size.
      for (int d = 0; d <= u * 3; ++d) {
        l += "dn: cn=x" + std::to_string(d) + ",ou=u" + std::to_string(u) +
             ",o=Gen\nobjectClass: device\n\n";
      }
    }
    l += "dn: ou=in,ou=u11,o=Gen\nobjectClass: organizationalUnit\n\n";
    for (int d = 0; d < 20; ++d) {
      l += "dn: cn=i" + std::to_string(d) + ",ou=in,ou=u11,o=Gen\nobjectClass: person\n\n";
    }
    return l;
  }());
  Start(kGenConfig, {});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  report->resize(1000, 700);
  // Lets the events posted by the resize run, so that the tiles are laid out for the new size
  // before they are measured.
  QTest::qWait(0);
  const SubtreeReport& r = report->Report();
  // The top, its 12 units and ou=in.
  ASSERT_EQ(r.rows.size(), 14u);
  TreemapView* map = report->Treemap;
  for (size_t row = 0; row < r.rows.size(); ++row) {
    SCOPED_TRACE(r.rows[row].container);
    QRectF tile = map->TileRect(static_cast<int>(row));
    ASSERT_FALSE(tile.isEmpty());
    // Its corner is its own: sub-tiles keep off their parent's edge.
    EXPECT_EQ(map->TileAt(tile.topLeft() + QPointF(0.5, 0.5)), static_cast<int>(row));
    // The top has parent -1, and so no tile around it to compare with.
    if (r.rows[row].parent < 0) continue;
    QRectF parent = map->TileRect(r.rows[row].parent);
    EXPECT_TRUE(parent.contains(tile));
    // Its share of the parent's tile is its share of the parent's objects.
    double share = tile.width() * tile.height() / (parent.width() * parent.height());
    double want = static_cast<double>(r.rows[row].subtreeObjects) /
                  static_cast<double>(r.rows[r.rows[row].parent].subtreeObjects);
    // The areas cannot match exactly, because a parent keeps part of its tile for itself. The
    // slack has a fixed part for small tiles and a relative one for large ones: a share of 0.4 may
    // be off by 0.05 + 0.06 = 0.11.
    EXPECT_NEAR(share, want, 0.05 + 0.15 * want);
    for (uint32_t sibling : r.rows[r.rows[row].parent].children) {
      if (sibling != row) {
        EXPECT_FALSE(tile.intersects(map->TileRect(sibling)));
      }
    }
  }
  // -1 means that no tile is at that point.
  EXPECT_EQ(map->TileAt(QPointF(-5, -5)), -1);

  // A click in the innermost unit selects it in the tree, and its tile shows it.
  int inner = -1;
  for (size_t row = 0; row < r.rows.size(); ++row) {
    if (r.rows[row].name == "ou=in") inner = static_cast<int>(row);
  }
  ASSERT_GE(inner, 0);
  QTest::mouseClick(map, Qt::LeftButton, {}, map->TileRect(inner).center().toPoint());
  EXPECT_EQ(report->SelectedRow(), inner);
  EXPECT_EQ(report->Tree->currentItem()->text(ReportWindow::kName), "ou=in");
  // The unit lies two levels down, so its parent must be opened for the selected row to be seen.
  EXPECT_TRUE(report->Tree->currentItem()->parent()->isExpanded());
  // Colours: the depth gives one colour per level; by class, persons and devices differ.
  map->SetColouring(TreemapView::Colouring::kByDepth);
  EXPECT_EQ(map->TileColour(1), map->TileColour(2));
  EXPECT_NE(map->TileColour(0), map->TileColour(1));
  map->SetColouring(TreemapView::Colouring::kByClass);
  // The row before the parent is compared, not the parent itself: ou=u11 includes the persons of
  // ou=in, while the row before it is a unit with devices alone.
  EXPECT_NE(map->TileColour(inner), map->TileColour(r.rows[inner].parent - 1));
  report->close();
}

TEST_F(ReportWindowTest, ExportWritesCsvJsonAndCopiesTabSeparatedRows) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  std::string csvPath = dir_.Path() + "/report.csv";
  ASSERT_TRUE(report->SaveTo(QString::fromStdString(csvPath)));
  // The class columns cover the subtree, so in each line they add up to objects_in_subtree: 5 + 1
  // + 3 + 1 = 10 for o=Acme. A container counts as an object of its own class, and the status
  // field is empty for a container that was read whole.
  EXPECT_EQ(ReadFileText(csvPath),
            "container,depth,objects,objects_in_subtree,containers_in_subtree,status,"
            "class:device,class:groupOfNames,class:organizationalUnit,class:person\n"
            "o=Acme,0,3,10,3,,5,1,3,1\n"
            "ou=Empty.o=Acme,1,0,0,0,,0,0,0,0\n"
            "ou=Sales.o=Acme,1,4,7,1,,5,1,1,0\n"
            "ou=North.ou=Sales.o=Acme,2,3,3,0,,3,0,0,0\n");

  // The ending picks the format whatever its letter case, so .JSON gives JSON while .csv gave CSV.
  std::string jsonPath = dir_.Path() + "/report.JSON";
  ASSERT_TRUE(report->SaveTo(QString::fromStdString(jsonPath)));
  QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFileText(jsonPath)));
  QJsonArray rows = json.object()["containers"].toArray();
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[2].toObject()["container"].toString(), "ou=Sales.o=Acme");
  EXPECT_EQ(rows[2].toObject()["classes"].toObject()["device"].toInt(), 5);
  EXPECT_TRUE(json.object()["complete"].toBool());

  QTest::mouseClick(report->CopyButton, Qt::LeftButton);
  QStringList lines = QGuiApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
  // A header and four rows. SkipEmptyParts drops the empty piece after a final line break, which
  // would otherwise count as a line.
  ASSERT_EQ(lines.size(), 5);
  // Index 3 is the third container, as the header has index 0. The two tabs in a row are the empty
  // status.
  EXPECT_EQ(lines[3], "ou=Sales.o=Acme\t1\t4\t7\t1\t\t5\t1\t1\t0");

  // A folder that does not exist makes the save fail. The return value says so to the caller and
  // the status line to the user.
  EXPECT_FALSE(report->SaveTo(QString::fromStdString(dir_.Path() + "/no/such/folder/r.csv")));
  EXPECT_TRUE(report->Status->text().startsWith("Could not save"));
  report->close();
}

TEST_F(ReportWindowTest, EscStopsTheCountAndTheReportSaysItIsPartial) {
  dir_.Write("gen.ldif", UnitsLdif(300, 2, 0));
  Start(kGenConfig, {});
  // Esc reaches the report window at its first look at events, while it counts.
  bool pressed = false;
  // Set before the report opens, because OpenReport does not return until the count is over. A
  // failed ASSERT would leave just the lambda, so pressed records that the key was really sent.
  QTimer::singleShot(0, [&] {
    auto* report = form_->findChild<ReportWindow*>();
    ASSERT_NE(report, nullptr);
    ASSERT_TRUE(report->Running());
    QTest::keyClick(report, Qt::Key_Escape);
    pressed = true;
  });
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(report->Report().cancelled);
  EXPECT_FALSE(report->Report().Complete());
  // The full total is 900: 300 units with 2 objects in each. Less than that shows that the count
  // stopped early instead of finishing and then being called cancelled.
  EXPECT_LT(report->Report().rows[0].subtreeObjects, 900u);
  EXPECT_TRUE(report->Status->text().endsWith("partial: cancelled"))
      << report->Status->text().toStdString();
  EXPECT_NE(report->Tree->topLevelItem(0)->text(ReportWindow::kStatus), "");
  // The stop ended the report only: the window counts again.
  QTest::mouseClick(form_->Button1, Qt::LeftButton);
  // The button counts the objects directly in o=Gen, hence 300. It would fail or fall short if the
  // Esc were still in force.
  EXPECT_EQ(form_->LabelStatus1->text(), "300 objects in o=Gen");

  // Refresh counts the whole subtree again, now that nothing stops it.
  ASSERT_TRUE(report->RefreshButton->isEnabled());
  QTest::mouseClick(report->RefreshButton, Qt::LeftButton);
  EXPECT_FALSE(report->Running());
  EXPECT_FALSE(report->Report().cancelled);
  EXPECT_TRUE(report->Report().Complete());
  EXPECT_EQ(report->Report().rows[0].subtreeObjects, 900u);
  EXPECT_EQ(report->Tree->topLevelItem(0)->text(ReportWindow::kSubtree), "900");
  EXPECT_TRUE(report->Status->text().startsWith("900 objects in 300 containers below o=Gen"))
      << report->Status->text().toStdString();

  // Idle, Esc closes the report.
  QPointer<ReportWindow> alive(report);
  QTest::keyClick(report, Qt::Key_Escape);
  EXPECT_FALSE(report->isVisible());
  // A deferred deletion is normally carried out when control returns to the event loop, which does
  // not happen inside a test body, so it is asked for explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

// On a server that synchronises (slapd with syncprov), Refresh reads only what changed since the
// report shown, says so, and shows what a full count would.
TEST_F(ReportWindowTest, RefreshReadsOnlyWhatChangedWhereTheServerSynchronises) {
  SlapdOptions options{"o=Gen",
                       "dn: o=Gen\nobjectClass: organization\no: Gen\n\n"
                       "dn: ou=A,o=Gen\nobjectClass: organizationalUnit\nou: A\n\n"
                       "dn: ou=B,o=Gen\nobjectClass: organizationalUnit\nou: B\n\n"
                       "dn: cn=ann,ou=A,o=Gen\nobjectClass: person\ncn: ann\nsn: x\n\n"
                       "dn: cn=bob,ou=A,o=Gen\nobjectClass: person\ncn: bob\nsn: x\n\n"};
  // The sync provider is what gives the report a feed to follow; a slapd started without it is
  // tested further down and counts in full each time.
  options.syncprov = true;
  options.sessionLog = 100;
  Slapd slapd(options);
  Start("[tree SYNC]\nsource = " + slapd.Url() + "\ndefault_context = o=Gen\nbind_dn = " +
            slapd.AdminDn() + "\npassword_file = " + slapd.PasswordFile() +
            "\nallow_cleartext_password = yes\n[connection]\ntree = SYNC\nprimary = yes\n",
        {});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  EXPECT_FALSE(report->Report().incremental);
  // rfind with position 0 can match at the start only, so this tests for a prefix. What follows
  // the prefix depends on the server and is left open.
  ASSERT_EQ(report->Report().feedState.rfind("sync ", 0), 0u) << report->Report().feedState;
  EXPECT_EQ(report->Report().rows[0].subtreeObjects, 4u);
  EXPECT_TRUE(report->Report().hasEntries);
  // One kept entry for each of the 4 counted objects: two units and two people. The changes from
  // the feed are applied to these on Refresh.
  EXPECT_EQ(report->Report().entries.size(), 4u);
  // ou=A moves into ou=B with both its people, one of them leaves, someone new comes.
  slapd.Modify("dn: ou=A,o=Gen\nchangetype: modrdn\nnewrdn: ou=A\ndeleteoldrdn: 1\n"
               "newsuperior: ou=B,o=Gen\n\n"
               "dn: cn=bob,ou=A,ou=B,o=Gen\nchangetype: delete\n\n"
               "dn: cn=cy,ou=B,o=Gen\nchangetype: add\nobjectClass: person\ncn: cy\nsn: x\n\n");
  QTest::mouseClick(report->RefreshButton, Qt::LeftButton);
  EXPECT_FALSE(report->Running());
  EXPECT_TRUE(report->Report().incremental);
  // One person left and one came, so the total is 4 as before. That alone would not show that
  // anything was read; the checks on ou=B below do.
  EXPECT_TRUE(report->Status->text().startsWith("4 objects in 2 containers below o=Gen"))
      << report->Status->text().toStdString();
  EXPECT_TRUE(report->Status->text().endsWith("read only what changed since the last count"))
      << report->Status->text().toStdString();
  QTreeWidgetItem* b = Child(report->Tree->topLevelItem(0), "ou=B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->text(ReportWindow::kSubtree), "3");  // ou=A, ann and cy
  ASSERT_NE(Child(b, "ou=A"), nullptr);
  EXPECT_EQ(Child(b, "ou=A")->text(ReportWindow::kSubtree), "1");
  // Idle, Esc closes it, as a user leaves it.
  QPointer<ReportWindow> alive(report);
  QTest::keyClick(report, Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

// On 389 Directory Server with its Content Synchronization plugin, Refresh reads only what
// changed too: its change log proves what left (here a unit moved out with the person in it).
TEST_F(ReportWindowTest, RefreshReadsOnlyWhatChangedOn389WithItsChangeLog) {
  DirsrvOptions options{"o=Win389",
                        "dn: o=Win389\nobjectClass: top\nobjectClass: organization\no: Win389\n\n"
                        "dn: ou=Top,o=Win389\nobjectClass: organizationalUnit\nou: Top\n\n"
                        "dn: ou=Out,o=Win389\nobjectClass: organizationalUnit\nou: Out\n\n"
                        "dn: ou=A,ou=Top,o=Win389\nobjectClass: organizationalUnit\nou: A\n\n"
                        "dn: ou=B,ou=Top,o=Win389\nobjectClass: organizationalUnit\nou: B\n\n"
                        "dn: cn=ann,ou=A,ou=Top,o=Win389\nobjectClass: person\ncn: ann\nsn: x\n\n"
                        "dn: cn=bob,ou=B,ou=Top,o=Win389\nobjectClass: person\ncn: bob\nsn: x\n\n"
                        "dn: cn=cy,ou=B,ou=Top,o=Win389\nobjectClass: person\ncn: cy\nsn: x\n\n"};
  options.contentSync = true;
  Dirsrv dirsrv(options);
  // The report starts at ou=Top, one level below the suffix, so ou=Out is on the server but
  // outside the report. A move there has to look like a removal.
  Start("[tree DS]\nsource = " + dirsrv.Url() + "\ndefault_context = ou=Top.o=Win389\nbind_dn = " +
            dirsrv.AdminDn() + "\npassword_file = " + dirsrv.PasswordFile() +
            "\nallow_cleartext_password = yes\n[connection]\ntree = DS\nprimary = yes\n",
        {});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->Report().feedState.rfind("changelog ", 0), 0u) << report->Report().feedState;
  // Two units and three people.
  EXPECT_EQ(report->Report().rows[0].subtreeObjects, 5u);
  dirsrv.Modify("dn: ou=A,ou=Top,o=Win389\nchangetype: modrdn\nnewrdn: ou=A\ndeleteoldrdn: 1\n"
                "newsuperior: ou=Out,o=Win389\n\n"
                "dn: cn=bob,ou=B,ou=Top,o=Win389\nchangetype: delete\n\n");
  QTest::mouseClick(report->RefreshButton, Qt::LeftButton);
  EXPECT_FALSE(report->Running());
  EXPECT_TRUE(report->Report().incremental);
  EXPECT_TRUE(report->Status->text().endsWith("read only what changed since the last count"))
      << report->Status->text().toStdString();
  // ou=A took ann along when it moved out and bob was deleted, so 3 of the 5 objects are gone,
  // though the server was told of one move and one deletion.
  EXPECT_EQ(report->Report().rows[0].subtreeObjects, 2u);  // ou=B and cy
  EXPECT_EQ(Child(report->Tree->topLevelItem(0), "ou=A"), nullptr);
  report->close();
}

// Where no change feed could use them (slapd without syncprov, an LDIF file), a report keeps no
// entries: it stays in proportion to its containers, and Refresh counts in full.
TEST_F(ReportWindowTest, NoEntriesAreKeptWhereNoChangeFeedCouldUseThem) {
  Slapd slapd({"o=Gen", "dn: o=Gen\nobjectClass: organization\no: Gen\n\n"
                        "dn: ou=A,o=Gen\nobjectClass: organizationalUnit\nou: A\n\n"
                        "dn: cn=ann,ou=A,o=Gen\nobjectClass: person\ncn: ann\nsn: x\n\n"});
  Start("[tree PLAIN]\nsource = " + slapd.Url() + "\ndefault_context = o=Gen\nbind_dn = " +
            slapd.AdminDn() + "\npassword_file = " + slapd.PasswordFile() +
            "\nallow_cleartext_password = yes\n[connection]\ntree = PLAIN\nprimary = yes\n",
        {});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  // ou=A and the person in it.
  EXPECT_EQ(report->Report().rows[0].subtreeObjects, 2u);
  EXPECT_FALSE(report->Report().hasEntries);
  EXPECT_TRUE(report->Report().entries.empty());
  EXPECT_TRUE(report->Report().feedState.empty()) << report->Report().feedState;
  QTest::mouseClick(report->RefreshButton, Qt::LeftButton);
  // Nothing changed on the server, so the total is the same either way; the flag is what tells a
  // full count from an incremental one.
  EXPECT_FALSE(report->Report().incremental);
  EXPECT_FALSE(report->Report().hasEntries);
  EXPECT_EQ(report->Report().rows[0].subtreeObjects, 2u);
  report->close();
}

TEST_F(ReportWindowTest, AnLdifTreeKeepsNoEntries) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  ASSERT_FALSE(report->Report().rows.empty());
  EXPECT_GT(report->Report().rows[0].subtreeObjects, 0u);
  EXPECT_FALSE(report->Report().hasEntries);
  EXPECT_TRUE(report->Report().entries.empty());
  report->close();
}

TEST_F(ReportWindowTest, WhileItCountsAnEstimateShowsMarkedAndTheExactFigureReplacesIt) {
  // A server that keeps numSubordinates: two levels, so the guess from them is the exact total.
  ScaleLdapOptions options;
  options.shape.entries = 60000;
  options.shape.containers = 20;
  ScaleLdapServer server(options);
  Start("[tree SCALE]\nsource = " + server.Url() +
            "\ndefault_context = o=Scale\n[connection]\ntree = SCALE\nprimary = yes\n",
        {});
  QStringList shown;
  int most = 0;
  QTimer watch;
  // Collects what the user would see during the count: each new status text once, and the furthest
  // the bar got. It has to be running before the report opens, since OpenReport returns when the
  // count is already over.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* report = form_->findChild<ReportWindow*>();
    // The report does not exist on the first ticks, and texts from before or after the count would
    // blur the result.
    if (report == nullptr || !report->Running()) return;
    if (shown.isEmpty() || shown.back() != report->Status->text()) shown << report->Status->text();
    most = std::max(most, report->Progress->value());
  });
  watch.start(0);
  ReportWindow* report = OpenReport();
  watch.stop();
  ASSERT_NE(report, nullptr);
  ASSERT_TRUE(report->Report().Complete());
  // One less than the 60000 entries asked for, as o=Scale itself is not counted.
  EXPECT_EQ(report->Report().rows[0].subtreeObjects, 59999u);
  bool marked = std::any_of(shown.begin(), shown.end(), [](const QString& text) {
    // The sign for "about" marks the figure as an estimate. It must be gone from the final text,
    // which is checked below.
    return text.contains(QStringLiteral("of \u2248 59,999 objects"));
  });
  EXPECT_TRUE(marked) << shown.join(" | ").toStdString();
  EXPECT_GT(most, 0) << "the bar shows how far the count has come";
  EXPECT_TRUE(report->Status->text().startsWith("59,999 objects in 20 containers below o=Scale"))
      << report->Status->text().toStdString();
  EXPECT_FALSE(report->Status->text().contains(QChar(0x2248)));
  report->close();
}

TEST_F(ReportWindowTest, APartNotReadWholeIsMarkedInEveryRowThatIncludesIt) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  // This report has no parent and was not opened from the list, so it lives on the stack and is
  // filled by hand.
  ReportWindow report(gate_.get());
  SubtreeTally tally;
  // The first argument is the index of the parent, -1 for the top, and nodes are numbered as they
  // are added: 0 is o=T, 1 is ou=A, 2 is ou=Cut inside ou=A, 3 is ou=B.
  tally.AddNode(-1, "o=T");
  tally.AddNode(0, "ou=A");
  tally.AddNode(1, "ou=Cut");
  tally.AddNode(0, "ou=B");
  for (uint32_t n = 0; n < 4; ++n) tally.Count(n, "device", 2);
  tally.Incomplete(2, kErrSizeLimit);
  report.ShowReport(BuildReport(tally, false));
  QTreeWidgetItem* top = report.Tree->topLevelItem(0);
  QTreeWidgetItem* a = Child(top, "ou=A");
  ASSERT_NE(a, nullptr);
  QTreeWidgetItem* cut = Child(a, "ou=Cut");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->text(ReportWindow::kStatus), StatusText(kErrSizeLimit));
  EXPECT_EQ(cut->toolTip(ReportWindow::kSubtree), StatusText(kErrSizeLimit));
  // Both containers above ou=Cut include its figure, so theirs is too low as well. They carry the
  // reason in their status and an icon beside the name, so the gap shows even while the tree is
  // closed.
  for (QTreeWidgetItem* above : {a, top}) {
    EXPECT_NE(above->text(ReportWindow::kStatus).indexOf(StatusText(kErrSizeLimit)), -1);
    EXPECT_FALSE(above->icon(ReportWindow::kName).isNull());
  }
  // ou=B does not include the cut part and must stay unmarked, or the marks would say nothing.
  EXPECT_EQ(Child(top, "ou=B")->text(ReportWindow::kStatus), "");
  EXPECT_TRUE(Child(top, "ou=B")->icon(ReportWindow::kName).isNull());
  EXPECT_NE(report.Status->text().indexOf("incomplete"), -1);
}


// A report of people, machines, an empty holder of units and a long-named unit, shown in a window
// of its own.
class TreemapReadingTest : public WindowTest {
 protected:
  // AddNode makes a row but counts no object, so each unit is also counted by hand in its parent:
  // 4 in the top, 1 in ou=People, 4 in ou=Holder. The tests rely on the sums: 421 below ou=People,
  // 265 in ou=Machines, 6 below ou=Holder, 1234 in the long-named unit and 6 directly in the top,
  // 1932 in all.
  static SubtreeReport MadeReport() {
    SubtreeTally tally;
    uint32_t top = tally.AddNode(-1, "o=T");
    uint32_t people = tally.AddNode(top, "ou=People");
    uint32_t deep = tally.AddNode(people, "ou=Deep");
    uint32_t machines = tally.AddNode(top, "ou=Machines");
    uint32_t holder = tally.AddNode(top, "ou=Holder");
    for (int i = 0; i < 4; ++i) tally.AddNode(holder, "ou=Slot" + std::to_string(i));
    uint32_t longName = tally.AddNode(top, "ou=" + std::string(60, 'q') + "middle" +
                                               std::string(60, 'z'));
    tally.Count(top, "organizationalUnit", 4);
    tally.Count(top, "person", 2);
    tally.Count(people, "organizationalUnit", 1);
    tally.Count(people, "person", 300);
    tally.Count(deep, "person", 120);
    tally.Count(machines, "device", 260);
    tally.Count(machines, "person", 5);
    // The holder's units outnumber its two devices: the colour still follows the devices.
    tally.Count(holder, "organizationalUnit", 4);
    tally.Count(holder, "device", 2);
    tally.Count(longName, "person", 1234);
    return BuildReport(tally, false);
  }
  void SetUp() override {
    Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
    report_ = std::make_unique<ReportWindow>(gate_.get());
    report_->resize(1200, 800);
    report_->show();
    // The window must really be on screen, since the tests measure its layout and read drawn
    // pixels.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(report_.get()));
    report_->ShowReport(MadeReport());
    QTest::qWait(0);
  }
  // Returns 0 after reporting the failure, so that the caller's next access still uses a valid
  // row.
  int Row(const std::string& name) const {
    const SubtreeReport& r = report_->Report();
    for (size_t i = 0; i < r.rows.size(); ++i) {
      if (r.rows[i].name == name) return static_cast<int>(i);
    }
    ADD_FAILURE() << "no row " << name;
    return 0;
  }
  QStringList LegendTexts() const {
    QStringList out;
    for (int i = 0; i < report_->Legend->count(); ++i) out << report_->Legend->item(i)->text();
    return out;
  }
  // Matches the start of the text, because an entry goes on with its count. The colour comes from
  // the data stored with the entry, not from the drawn icon.
  QColor LegendColour(const QString& label) const {
    for (int i = 0; i < report_->Legend->count(); ++i) {
      if (report_->Legend->item(i)->text().startsWith(label)) {
        return report_->Legend->item(i)->data(Qt::UserRole).value<QColor>();
      }
    }
    ADD_FAILURE() << "no legend entry " << label.toStdString();
    return {};
  }
  // The colour drawn in the middle of a tile.
  QColor Drawn(int row) const {
    QImage image = report_->Treemap->grab().toImage();
    return image.pixelColor(report_->Treemap->TileRect(row).center().toPoint());
  }
  std::unique_ptr<ReportWindow> report_;
};

TEST_F(TreemapReadingTest, ColoursFollowTheClassMostObjectsBelowHaveAndTheLegendNamesThem) {
  TreemapView* map = report_->Treemap;
  int people = Row("ou=People"), deep = Row("ou=Deep"), machines = Row("ou=Machines"),
      holder = Row("ou=Holder"), slot = Row("ou=Slot0");
  ASSERT_EQ(map->CurrentColouring(), TreemapView::Colouring::kByClass);
  // ou=People and ou=Deep both hold mainly persons. ou=Holder is coloured as devices for its 2
  // devices, and the empty ou=Slot0 has a colour of its own.
  EXPECT_EQ(map->TileColour(people), map->TileColour(deep));
  EXPECT_NE(map->TileColour(people), map->TileColour(machines));
  EXPECT_EQ(map->TileColour(holder), map->TileColour(machines));
  EXPECT_NE(map->TileColour(slot), map->TileColour(machines));
  // Counts for the whole report: 1234 + 300 + 120 + 5 + 2 persons make 1661, and 260 + 2 devices
  // make 262. The 9 units do not appear, as classes of containers give no colour here.
  EXPECT_EQ(LegendTexts(), (QStringList{"person (" + QLocale().toString(1661) + ")", "device (262)", "no objects"}));
  EXPECT_EQ(LegendColour("person"), map->TileColour(people));
  EXPECT_EQ(LegendColour("device"), map->TileColour(machines));
  // What is drawn: the shading stays near the tile's colour, and people and machines differ.
  for (int row : {deep, machines}) {
    SCOPED_TRACE(row);
    QColor drawn = Drawn(row), want = map->TileColour(row);
    // The hue is held close, on a scale of 360, while the lightness, on a scale of 255, gets more
    // room because the shading changes it.
    EXPECT_NEAR(drawn.hslHue(), want.hslHue(), 12);
    EXPECT_NEAR(drawn.lightness(), want.lightness(), 30);
  }
  EXPECT_GT(std::abs(Drawn(deep).hslHue() - Drawn(machines).hslHue()), 40);

  // By branch: everything under ou=People is one colour, each branch its own, named in the legend.
  report_->Colouring->setCurrentIndex(static_cast<int>(TreemapView::Colouring::kByBranch));
  EXPECT_EQ(map->CurrentColouring(), TreemapView::Colouring::kByBranch);
  EXPECT_EQ(map->TileColour(people), map->TileColour(deep));
  EXPECT_NE(map->TileColour(people), map->TileColour(machines));
  // A branch colour goes by place and not by content, so the empty slot now shares the colour of
  // its holder, unlike in the colouring by class.
  EXPECT_EQ(map->TileColour(holder), map->TileColour(slot));
  EXPECT_EQ(LegendColour("ou=Machines"), map->TileColour(machines));
  EXPECT_TRUE(LegendTexts().contains("ou=People (421)")) << LegendTexts().join('|').toStdString();
  // Objects directly in the top belong to no branch and get an entry of their own: 4 units and 2
  // persons.
  EXPECT_TRUE(LegendTexts().contains("o=T itself (6)")) << LegendTexts().join('|').toStdString();

  // By depth: one colour per level.
  report_->SetColouring(TreemapView::Colouring::kByDepth);
  EXPECT_EQ(report_->Colouring->currentIndex(), 2);
  EXPECT_EQ(map->TileColour(people), map->TileColour(machines));
  EXPECT_NE(map->TileColour(people), map->TileColour(deep));
  EXPECT_EQ(LegendTexts().first(), "depth 0 (6)");
}

TEST_F(TreemapReadingTest, LabelsKeepTheirNumberAndParentsNameTheirBand) {
  TreemapView* map = report_->Treemap;
  QFontMetricsF metrics(map->font());
  const SubtreeReport& r = report_->Report();
  // The top and ou=People hold drawn tiles, and name themselves in a band above them.
  for (const char* name : {"o=T", "ou=People"}) {
    int row = Row(name);
    ASSERT_FALSE(map->ShownChildren(row).empty()) << name;
    EXPECT_EQ(map->TileLabel(row),
              QString::fromStdString(r.rows[row].name) + "  " +
                  QLocale().toString(static_cast<qulonglong>(r.rows[row].subtreeObjects)));
    // The band is the container's own: its sub-tiles start below it.
    for (int kid : map->ShownChildren(row)) {
      // The height of one text line in the map's own font is the least room a band needs.
      EXPECT_GE(map->TileRect(kid).top(), map->TileRect(row).top() + metrics.height());
    }
  }
  // A long name gives way in the middle; its start, its end and its number stay.
  int longName = Row(r.rows.back().name);
  QString label = map->TileLabel(longName);
  ASSERT_FALSE(label.isEmpty());
  EXPECT_TRUE(label.startsWith("ou=qq")) << label.toStdString();
  EXPECT_TRUE(label.endsWith(QString("zz  ") + QLocale().toString(1234))) << label.toStdString();
  EXPECT_TRUE(label.contains(QChar(0x2026))) << label.toStdString();
  // The shortened text has to fit its tile, as the number stands at the end and would be the first
  // thing lost.
  EXPECT_LE(metrics.horizontalAdvance(label), map->TileRect(longName).width());

  // The tooltip: the full name, the objects and the share of the report.
  QString tip = map->TileToolTip(Row("ou=People"));
  EXPECT_EQ(tip.split('\n'),
            (QStringList{"ou=People.o=T",
                         QString("421 objects, %1 % of the report").arg(100.0 * 421 / 1932, 0, 'f', 1),
                         "301 directly in it, 1 container below", "mostly person (420)"}));
  QString holderTip = map->TileToolTip(Row("ou=Holder"));
  EXPECT_TRUE(holderTip.endsWith("mostly device (2)")) << holderTip.toStdString();
}

TEST_F(TreemapReadingTest, FiguresAreNeverCutAndTheShareStandsBesideItsBar) {
  // Text in a closed branch counts for the column width only once it is shown, so the whole tree
  // is opened first.
  report_->Tree->expandAll();
  // However narrow the pane, a figure column is as wide as its widest entry and its header.
  report_->resize(420, 500);
  QTest::qWait(0);
  QHeaderView* header = report_->Tree->header();
  QFontMetrics metrics(report_->Tree->font());
  QTreeWidgetItemIterator it(report_->Tree);
  for (int c : {ReportWindow::kSubtree, ReportWindow::kShare, ReportWindow::kDirect,
                ReportWindow::kContainers}) {
    SCOPED_TRACE(c);
    int widest = 0;
    for (QTreeWidgetItemIterator i(report_->Tree); *i != nullptr; ++i) {
      widest = std::max(widest, metrics.horizontalAdvance((*i)->text(c)));
    }
    // The widest text needs some margin around it in the cell; the next check covers the header,
    // whose title can be wider than the figures.
    EXPECT_GE(header->sectionSize(c), widest + 6);
    EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c));
  }
  // The top's share, 100 %: its bar fills the left of the cell, and no bar is drawn where the
  // figure is.
  QTreeWidgetItem* top = report_->Tree->topLevelItem(0);
  // A selected row is drawn with a highlight, which would change the pixels compared below.
  report_->Tree->setCurrentItem(nullptr);
  report_->Tree->scrollToItem(top);
  // Tries to bring the share column to the left edge. The scroll bar stops at its maximum, so the
  // cell is then taken from where the section really is.
  report_->Tree->horizontalScrollBar()->setValue(header->sectionPosition(ReportWindow::kShare));
  QTest::qWait(0);
  QRect cell = report_->Tree->visualItemRect(top);
  cell.setLeft(header->sectionViewportPosition(ReportWindow::kShare));
  // setLeft moves one edge and so alters the width, which is why the width is set after it.
  cell.setWidth(header->sectionSize(ReportWindow::kShare));
  QImage image = report_->Tree->viewport()->grab().toImage();
  int figure = metrics.horizontalAdvance("100.0 %");
  auto barAt = [&](int x) {
    return image.pixelColor(x, cell.center().y()) == QColor(120, 160, 220);
  };
  EXPECT_TRUE(barAt(cell.left() + 8));
  // Goes through the space of the text 100.0 % at the right end of the cell, with 3 pixels more on
  // its left. At 100 % the bar is as long as it gets, so smaller shares stay clear as well.
  for (int x = cell.right() - figure - 3; x < cell.right(); ++x) {
    ASSERT_FALSE(barAt(x)) << "bar under the figure at " << x - cell.left();
  }
}

// A run of characters that do not suit a file name becomes one underscore, so ": " gives a single
// one, while letters, digits, dots, dashes and equals signs stay. Dots and dashes at the start are
// dropped: "..-/x" becomes "_x". If nothing useful is left, the name is "report". SaveName needs
// no window, so this test has no fixture.
TEST(ReportSaveName, IsTheContainerMadeSafeAndTheDate) {
  struct Case {
    const char* name;
    QString container;
    QString want;
  } cases[] = {
      {"plain", "ou=Sales.o=Acme", "ou=Sales.o=Acme-2027-01-04.csv"},
      {"spaces and slashes", "ou=Human Resources/Pay: 2.o=Acme",
       "ou=Human_Resources_Pay_2.o=Acme-2027-01-04.csv"},
      {"no hidden file, no option", "..-/x", "_x-2027-01-04.csv"},
      {"letters of any script", QString::fromUtf8("ou=M\u00fcnchen.o=\u0410\u043a"),
       QString::fromUtf8("ou=M\u00fcnchen.o=\u0410\u043a-2027-01-04.csv")},
      {"nothing left", "/", "report-2027-01-04.csv"},
      {"shell marks", "cn=$(rm *);`x`", "cn=_rm_x_-2027-01-04.csv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportWindow::SaveName(c.container, QDate(2027, 1, 4)), c.want) << c.name;
  }
}

TEST_F(ReportWindowTest, SaveProposesTheContainerAndDateInTheDocumentsFolder) {
  Start(AcmeConfig(), {{"acme.ldif", AcmeLdif()}, {"globex.ldif", GlobexLdif()}});
  ReportWindow* report = OpenReport();
  ASSERT_NE(report, nullptr);
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  ASSERT_FALSE(folder.isEmpty());
  // The container shown and today's date make the name, joined to the folder by QDir so that the
  // separator is right.
  EXPECT_EQ(report->ProposedSavePath(),
            QDir(folder).filePath("o=Acme-" + QDate::currentDate().toString(Qt::ISODate) + ".csv"));
  report->close();
}

}  // namespace
}  // namespace qm::test
