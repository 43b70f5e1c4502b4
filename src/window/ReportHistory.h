// The report window's face on the user's history of counts: "Keep snapshot" saves the report shown
// in the history store, "Compare with…" sets it beside a snapshot of the same container kept
// before, and "History chart" draws that container's totals over time. Each is an action of the
// window's History menu with a shortcut of its own; a store that cannot be used says why, in a box
// and in the status line, and the report stays shown, so nothing is lost.
#pragma once

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "DirClient.h"
#include "HistoryStore.h"

namespace qm {

class ChangesView;
class CompareView;
class HistoryChart;
class ReportWindow;

class ReportHistory : public QObject {
  Q_OBJECT
 public:
  explicit ReportHistory(ReportWindow* window);

  // Notes which tree and server `context` is on before the window counts `container` in it; a
  // report whose source is not known cannot be kept or compared.
  void NoteSource(DirContext context, int32_t status, const QString& container);
  bool HasSource() const { return !source_.tree.empty(); }
  const SnapshotInfo& Source() const { return source_; }

  // Keeps the window's report as a new snapshot, its counts only or with its entries' identities
  // too (when it has them); its id, or 0 when it was not kept (the reason shown in a box and the
  // status line).
  int64_t Keep(bool withEntries = false);
  // Keeps the report with its entries; a report that holds none (its tree has no change feed a
  // re-count could use, so the window's count kept none) is counted again with them first, and
  // kept once that count ends: 0 until then.
  int64_t KeepWithEntries();
  // Whether the window's counts keep every entry: from the first Keep snapshot with entries on.
  bool CountsWithEntries() const { return withEntries_; }
  // The snapshots of the report's container, newest first; false, with the reason shown, when the
  // store cannot be read.
  bool Snapshots(std::vector<SnapshotSummary>& out);
  // Sets the report beside snapshot `id`; false, with the reason shown, when it cannot be loaded.
  bool CompareWith(int64_t id);
  // Lets the user pick a snapshot of the report's container and compares with it.
  void ChooseAndCompare();
  // Opens the list of entries that changed since the snapshot compared with.
  ChangesView* ShowChanges();
  // Opens (or refreshes) the chart of the container's totals over time.
  HistoryChart* ShowChart();

  HistoryChart* Chart() const;
  ChangesView* Changes() const;
  CompareView* Compare() const { return compare_; }
  QWidget* Bar() const;  // the comparison's bar, above the report's tree

  QPushButton* Button;  // "History" with its menu
  QAction* KeepAction;
  QAction* KeepEntriesAction;
  QAction* CompareAction;
  QAction* ColourByChangeAction;
  QAction* EndCompareAction;
  QAction* ChangesAction;
  QAction* ChartAction;

 private:
  void UpdateActions();
  // Opens the user's store into `store`; false, with `doing` and the reason shown, when it cannot.
  bool OpenStore(HistoryStore& store, const QString& doing);
  void ShowFailure(const QString& doing, const HistoryResult& result);

  void AfterCount();

  ReportWindow* window_;
  bool withEntries_ = false;
  bool keepAfterCount_ = false;  // Keep snapshot with entries waits for the count it started
  SnapshotInfo source_;
  CompareView* compare_;
  QPointer<HistoryChart> chart_;
  QPointer<ChangesView> changes_;
};

}  // namespace qm
