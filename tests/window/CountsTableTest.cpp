// The report window's named counts as real widgets: the table beside the classes follows the
// selected container, shows a refused count without a number and an incomplete one as such, and
// is hidden, taking no room, when the report has no named counts.
#include <QApplication>
#include <QHeaderView>
#include <QTest>

#include <QComboBox>

#include "ReportWindow.h"
#include "TreemapView.h"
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

// The treemap coloured by a named count: a band per share that matches; an incomplete cell and a
// count that was not counted each have a colour of their own, never a band's; the colouring
// list offers each count after the fixed colourings, and keeps the choice across a new report.
TEST(CountsTable, TheTreemapColoursByACountsShareAndNeverShowsAFailureAsABand) {
  SubtreeTally tally;
  tally.AskCounts({{"people", "(objectClass=person)"}, {"refused", "(cn:9.9:=x)"}});
  tally.CountIncomplete(1, kErrServer, "inappropriate matching");
  uint32_t top = tally.AddNode(-1, "o=T");
  uint32_t all = tally.AddNode(static_cast<int32_t>(top), "ou=All");
  uint32_t some = tally.AddNode(static_cast<int32_t>(top), "ou=Some");
  uint32_t none = tally.AddNode(static_cast<int32_t>(top), "ou=None");
  uint32_t cut = tally.AddNode(static_cast<int32_t>(top), "ou=Cut");
  tally.Count(all, "person", 8);
  tally.Match(all, 0, 8);
  tally.Count(some, "person", 8);
  tally.Match(some, 0, 2);
  tally.Count(none, "device", 8);
  tally.Count(cut, "person", 8);
  tally.Match(cut, 0, 8);
  tally.Incomplete(cut, kErrSizeLimit);

  ReportWindow window(nullptr);
  window.resize(900, 600);
  window.ShowReport(BuildReport(tally, false));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_EQ(window.Colouring->count(), 5);
  EXPECT_EQ(window.Colouring->itemText(3), "Colour by count: people");
  EXPECT_EQ(window.Colouring->itemText(4), "Colour by count: refused");

  window.Colouring->setCurrentIndex(3);
  TreemapView* map = window.Treemap;
  EXPECT_EQ(map->CurrentColouring(), TreemapView::Colouring::kByCount);
  EXPECT_EQ(map->CountColumn(), 0u);
  auto rowOf = [&](const std::string& container) {
    const auto& rows = window.Report().rows;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].container == container) return static_cast<int>(r);
    }
    return -1;
  };
  QColor allColour = map->TileColour(rowOf("ou=All.o=T"));
  QColor someColour = map->TileColour(rowOf("ou=Some.o=T"));
  QColor noneColour = map->TileColour(rowOf("ou=None.o=T"));
  QColor cutColour = map->TileColour(rowOf("ou=Cut.o=T"));
  EXPECT_NE(allColour, someColour);
  EXPECT_NE(someColour, noneColour);
  EXPECT_NE(cutColour, allColour) << "an incomplete count is not shown as a full one";
  QStringList labels;
  for (const TreemapView::LegendEntry& entry : map->Legend()) labels << entry.label;
  EXPECT_TRUE(labels.contains("over 75 % match")) << labels.join(", ").toStdString();
  EXPECT_TRUE(labels.contains("up to 25 % match")) << labels.join(", ").toStdString();
  EXPECT_TRUE(labels.contains("none match")) << labels.join(", ").toStdString();
  EXPECT_TRUE(labels.contains("incomplete")) << labels.join(", ").toStdString();

  // The refused count: every tile "not counted", one colour, no band.
  window.Colouring->setCurrentIndex(4);
  EXPECT_EQ(map->CountColumn(), 1u);
  labels.clear();
  for (const TreemapView::LegendEntry& entry : map->Legend()) labels << entry.label;
  EXPECT_EQ(labels, QStringList{"not counted"});

  // A report without counts: the fixed colourings alone, back to class.
  window.ShowReport(BuildReport(SubtreeTally(), false));
  EXPECT_EQ(window.Colouring->count(), 3);
  EXPECT_EQ(map->CurrentColouring(), TreemapView::Colouring::kByClass);
}

}  // namespace
}  // namespace qm::test
