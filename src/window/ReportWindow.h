// The subtree report window: a container's subtree counted with one search where the server
// allows, shown as a tree of its containers (objects in the subtree, % of the parent as a bar,
// objects directly in it, containers below, sorted largest first), the selected container's
// objects by class, and a treemap with its legend; saved as CSV or JSON and copied as
// tab-separated values. While it counts it shows the running total; Esc stops it, and the report
// then says it is partial. Idle, Esc closes it; Refresh counts again.
#pragma once

#include <QComboBox>
#include <QDate>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "CountsTable.h"
#include "DirClient.h"
#include "SubtreeReport.h"
#include "TreemapView.h"

namespace qm {

class CancellableClient;
class ReportHistory;

class ReportWindow : public QWidget {
  Q_OBJECT
 public:
  // Tree columns.
  enum Column { kName, kSubtree, kShare, kDirect, kContainers, kStatus, kColumns };
  // Item data others may read and set: an item's row in the report (-1 for a row a comparison
  // adds), and the number a column sorts by where an item carries one.
  static constexpr int kRowDataRole = Qt::UserRole;
  static constexpr int kSortRole = Qt::UserRole + 8;

  // `gate`, if given, is what Esc cancels while the report counts.
  explicit ReportWindow(CancellableClient* gate, QWidget* parent = nullptr);

  // Counts the subtree of `container` in `context` (unless `status`, of getting that context, has
  // failed) and shows it; returns when the count has ended.
  void Run(DirContext context, int32_t status, const QString& container);
  // Shows a report made elsewhere.
  void ShowReport(SubtreeReport report);
  const SubtreeReport& Report() const { return report_; }
  bool Running() const { return running_; }

  // Writes the report to `path`: JSON when it ends in ".json", else CSV. False, with the reason
  // in the status line, when it cannot be written.
  bool SaveTo(const QString& path);
  void CopyToClipboard();
  // Esc: stops a count under way.
  void Stop();
  // What Refresh runs: the opener's way of counting again (through its command queue).
  void SetRefresh(std::function<void()> refresh);
  // Colours the treemap and fills the legend after `colouring`.
  void SetColouring(TreemapView::Colouring colouring);
  // Where "Save as…" proposes to save: CONTAINER-DATE.csv in the user's documents folder.
  QString ProposedSavePath() const;
  // A container's name made fit for a file name, and the date of the report after it.
  static QString SaveName(const QString& container, const QDate& date);

  // The selected container's row in the report, -1 when none; selecting shows its classes and
  // its tile.
  int SelectedRow() const;
  void SelectRow(int row);
  QTreeWidgetItem* ItemOf(int row) const;

  QTreeWidget* Tree;
  QLabel* ClassesTitle;  // which container the class table shows
  QTableWidget* Classes;
  CountsTable* Counts;  // the named counts, beside the classes
  TreemapView* Treemap;
  QComboBox* Colouring;  // in the order of TreemapView::Colouring
  QListWidget* Legend;
  QProgressBar* Progress;
  QLabel* Status;
  QPushButton* RefreshButton;
  QPushButton* SaveButton;
  QPushButton* CopyButton;
  ReportHistory* History;  // keeping, comparing and charting snapshots of the report

 signals:
  // The report shown was replaced: a count ended, or one made elsewhere is shown.
  void ReportShown();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FillTree();
  void FitFigureColumns();
  void FillLegend();
  void ColourByCounts();
  void FitTreePane();
  void ShowClasses(int row);
  void Escape();
  void ShowOutcome();
  void SaveAs();

  CancellableClient* gate_;
  std::function<void()> refresh_;
  QSplitter* split_;
  SubtreeReport report_;
  QString shownContainer_;  // the container report_ counted: a Refresh of it may start from it
  std::vector<QTreeWidgetItem*> items_;  // per row
  QString container_;
  bool running_ = false;
  bool closeAfterRun_ = false;
};

}  // namespace qm
