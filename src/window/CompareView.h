// The report beside a snapshot: the report window's tree of containers gains the snapshot's
// total ("Before"), the change ("Δ", sortable) and what changed ("Change": added, removed, and
// which side was not counted whole, on every row it touches); containers the snapshot had and the
// report lacks come back as rows marked removed. The class table gains the same columns for the
// container selected, and the treemap can colour its tiles by growth and shrinkage (its colouring
// kByChange, whose legend the window shows as it shows the others). The comparison itself is
// CompareReports'; this only shows it.
#pragma once

#include <QColor>
#include <QLabel>
#include <QListWidget>
#include <QObject>
#include <QPushButton>
#include <QTreeWidgetItem>
#include <QWidget>
#include <vector>

#include "HistoryStore.h"
#include "ReportWindow.h"
#include "SnapshotCompare.h"

namespace qm {

// How a container changed, as the treemap colours it. In the legend's order.
enum class ChangeBand { kAdded, kGrewMuch, kGrew, kSame, kShrank, kShrankMuch, kUnsure, kBands };
// Which band a compared row falls in: kUnsure when a side was not counted whole there, "much"
// beyond a quarter of what it was.
ChangeBand BandOf(const ComparedRow& row);
QColor BandColour(ChangeBand band);
QString BandLabel(ChangeBand band);

class CompareView : public QObject {
  Q_OBJECT
 public:
  // The columns a comparison adds to the tree, after the report's own.
  enum Column { kBefore = ReportWindow::kColumns, kDelta, kChange, kColumns };
  // The class table's columns, its own three first.
  enum ClassColumn { kClassBefore = 3, kClassDelta, kClassColumns };

  explicit CompareView(ReportWindow* window);

  // Sets the window's report beside `before`, snapshot `against`, until End; a new report shown
  // in the window meanwhile (a count ended) is set beside the same snapshot.
  void Start(SubtreeReport before, const SnapshotSummary& against);
  void End();
  bool Active() const { return active_; }
  const ReportComparison& Comparison() const { return comparison_; }
  const SubtreeReport& Before() const { return before_; }
  const SnapshotSummary& Against() const { return against_; }
  // The tree item of compared row `i` (a removed row's item too); null when there is none.
  QTreeWidgetItem* ItemOf(size_t i) const;
  // Whether the treemap's tiles are coloured by change.
  void SetColourByChange(bool on);
  bool ColourByChange() const { return colourByChange_; }

  QWidget* Bar;  // above the tree while comparing: the summary and End
  QLabel* Summary;
  QPushButton* EndButton;

 signals:
  void Ended();
  void ColourByChangeChanged(bool on);

 private slots:
  void OnCurrentChanged();
  void OnColouringPicked(int index);

 private:
  void Apply();
  void DecorateTree();
  void DecorateClasses();
  void ShowSummary();
  void ColourTreemap();
  void RemoveDecorations();
  void ExpandChanges();
  // The treemap colouring box's entry for change colours, added while comparing; -1 without.
  int ChangeEntry() const;

  ReportWindow* window_;
  bool active_ = false;
  bool colourByChange_ = true;
  // The colouring box's entry before change colours.
  int colouringBefore_ = 0;
  SubtreeReport before_;
  SnapshotSummary against_;
  ReportComparison comparison_;
  std::vector<QTreeWidgetItem*> items_;    // per compared row
  std::vector<int> comparedOf_;            // per row of the window's report: its compared row
  std::vector<QTreeWidgetItem*> removed_;  // the items made for removed rows, owned by the tree
};

}  // namespace qm
