// The report window's History menu as real widgets over the demo workstation's ACME tree, with a
// private history store (QUILLMERE_HISTORY in a temporary folder): a kept snapshot says where it
// went and its id, the chart has a point per snapshot with the incomplete ones hollow, and a store
// that cannot be used says so while the report stays shown and the file stays as it was.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QLegendMarker>
#include <QMessageBox>
#include <cstdlib>
#include <fstream>

#include "HistoryChart.h"
#include "HistoryStore.h"
#include "ReportHistory.h"
#include "ReportWindow.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

// Root passes permission checks that stop a user, so for the length of a case root sets aside
// the capabilities that override them (on this thread, which is the one that saves).
class AsAUser {
 public:
  AsAUser() {
    if (geteuid() != 0) return;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      lowered[0].effective &= ~(1u << cap);
    }
    lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~AsAUser() {
    if (lowered_) syscall(SYS_capset, &header_, saved_);
  }
  bool Lowered() const { return geteuid() != 0 || lowered_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool lowered_ = false;
};

const std::string kDemoConfig =
    "[tree ACME_CORP]\nsource = acme.ldif\ndefault_context = o=Acme\nuser = cn=Admin.ou=IT.o=Acme\n"
    "[connection]\ntree = ACME_CORP_______________________\nprimary = yes\n";

std::string DemoAcme() { return ReadFileText(QM_SOURCE_DIR "/data/acme.ldif"); }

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
    QTest::keyClick(report->Tree, key, Qt::ControlModifier | more);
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
  EXPECT_EQ(report->Status->text(),
            QString::fromStdString("Snapshot 1 kept in " + history_));
  Press(report, Qt::Key_K);
  EXPECT_EQ(report->Status->text(),
            QString::fromStdString("Snapshot 2 kept in " + history_));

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
      ASSERT_TRUE(store.Save(SmallReport(k.objects, k.unread, k.cancelled),
                             {k.time, "ACME_CORP", "", "o=Acme"}, id)
                      .Ok());
    }
    // Another container's and another tree's snapshots stay out of the chart.
    ASSERT_TRUE(store.Save(SmallReport(7, false, false), {1700000100, "ACME_CORP", "", "ou=IT.o=Acme"}, id).Ok());
    ASSERT_TRUE(store.Save(SmallReport(9, false, false), {1700000200, "GLOBEX", "", "o=Acme"}, id).Ok());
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
  // Oldest first on the line; the points split by completeness.
  QList<QPointF> line = chart->Line->points();
  ASSERT_EQ(line.size(), 5);
  QList<QPointF> whole, hollow;
  for (size_t i = 0; i < stored.size(); ++i) {
    const SnapshotSummary& s = stored[stored.size() - 1 - i];
    SCOPED_TRACE(s.id);
    QPointF want(static_cast<double>(s.info.time) * 1000.0, static_cast<double>(s.objectsInSubtree));
    EXPECT_EQ(line[static_cast<int>(i)], want);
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
    ASSERT_TRUE(store.Save(SmallReport(40, false, false), {1700000000, "ACME_CORP", "", "o=Acme"}, id).Ok());
  }
  const std::string soundBytes = ReadFileText(sound);
  auto withBytes = [&](size_t at, const std::string& bytes) {
    std::string out = soundBytes;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  struct Case {
    const char* name;
    std::string content;   // the store's file; empty: the store in a read-only folder
    const char* says;      // in the box and the status line, after the path
    const char* advice;    // in the box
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
    EXPECT_TRUE(text.contains("\u201cSave as\u2026\u201d writes it to a file")) << text.toStdString();
    EXPECT_TRUE(report->Status->text().startsWith(
        QString::fromStdString("The snapshot was not kept: " + path + ": ")))
        << report->Status->text().toStdString();
    EXPECT_EQ(report->Report().rows.size(), rows);
    EXPECT_TRUE(report->SaveButton->isEnabled());
    EXPECT_TRUE(ReadFileText(path) == before) << "the file was changed";
  }
  report->close();
}

}  // namespace
}  // namespace qm::test
