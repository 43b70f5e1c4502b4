// The report window's named counts as real widgets: the table beside the classes follows the
// selected container, shows a refused count without a number and an incomplete one as such, and
// is hidden, taking no room, when the report has no named counts.
#include <QApplication>
#include <QHeaderView>
#include <QTest>

#include "ReportWindow.h"
#include "SubtreeReport.h"
#include "gtest/gtest.h"

namespace qm::test {
namespace {

SubtreeReport CountedReport() {
  SubtreeTally tally;
  tally.AskCounts({{"people", "(objectClass=person)"}, {"refused", "(cn:9.9:=x)"}});
  tally.CountIncomplete(1, kErrServer, "inappropriate matching");
  uint32_t top = tally.AddNode(-1, "o=T");
  uint32_t a = tally.AddNode(static_cast<int32_t>(top), "ou=A");
  uint32_t b = tally.AddNode(static_cast<int32_t>(top), "ou=B");
  tally.Count(a, "person", 3);
  tally.Match(a, 0, 2);
  tally.Count(b, "person", 1);
  tally.Match(b, 0, 1);
  tally.Incomplete(b, kErrSizeLimit);
  return BuildReport(tally, false);
}

TEST(CountsTable, FollowsTheSelectedContainerAndNeverShowsARefusedCountAsANumber) {
  ReportWindow window(nullptr);
  window.ShowReport(CountedReport());
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  CountsTable* counts = window.Counts;
  EXPECT_TRUE(counts->isVisible());
  EXPECT_EQ(counts->accessibleName(), "Named counts");
  EXPECT_NE(counts->focusPolicy(), Qt::NoFocus);

  // The top: 3 people, incomplete since ou=B was not read whole; the refused one says why.
  ASSERT_EQ(counts->rowCount(), 2);
  EXPECT_EQ(counts->item(0, CountsTable::kName)->text(), "people");
  EXPECT_EQ(counts->item(0, CountsTable::kName)->toolTip(), "(objectClass=person)");
  EXPECT_EQ(counts->item(0, CountsTable::kMatches)->text(), "3");
  EXPECT_EQ(counts->item(0, CountsTable::kStatus)->text(), "incomplete");
  EXPECT_EQ(counts->item(1, CountsTable::kMatches)->text(), QString::fromUtf8("\u2014"));
  EXPECT_TRUE(counts->item(1, CountsTable::kStatus)->text().contains("inappropriate matching"))
      << counts->item(1, CountsTable::kStatus)->text().toStdString();

  EXPECT_EQ(counts->Title->text(), "Counts in o=T");
  EXPECT_TRUE(counts->Title->isVisible());

  // ou=A: whole.
  window.SelectRow(1);
  EXPECT_EQ(counts->Title->text(), "Counts in ou=A.o=T");
  ASSERT_EQ(window.Report().rows[window.SelectedRow()].container, "ou=A.o=T");
  EXPECT_EQ(counts->item(0, CountsTable::kMatches)->text(), "2");
  EXPECT_EQ(counts->item(0, CountsTable::kStatus)->text(), "");

  // Next after the classes in the window's Tab order.
  QWidget* next = window.Classes->nextInFocusChain();
  while (next != nullptr && next != window.Classes && next->focusPolicy() == Qt::NoFocus) {
    next = next->nextInFocusChain();
  }
  EXPECT_EQ(next, counts);
  counts->setFocus();
  EXPECT_TRUE(counts->hasFocus());

  window.ShowReport(BuildReport(SubtreeTally(), false));
  EXPECT_FALSE(counts->isVisible());
  EXPECT_FALSE(counts->Title->isVisible());
  EXPECT_FALSE(counts->parentWidget()->isVisible());
}

}  // namespace
}  // namespace qm::test
