// The report window's table of named counts: for the selected container, each count's name, the
// objects below it that match its filter, and whether that number is whole. A count the server
// refused shows no number, only why; one short of the truth says "incomplete". Hidden when the
// report has no named counts.
#pragma once

#include <QLabel>
#include <QTableWidget>

#include "SubtreeReport.h"

namespace qm {

class CountsTable : public QTableWidget {
  Q_OBJECT
 public:
  enum Column { kName, kMatches, kStatus, kColumns };

  explicit CountsTable(QWidget* parent = nullptr);
  // The report shown; not owned, it must outlive its use here (null: nothing).
  void SetReport(const SubtreeReport* report);
  // Shows the counts of the report's row `row` (-1: none).
  void ShowRow(int row);

  // The table's title, "Counts in CONTAINER", for the window to place above it; shown and hidden
  // with it.
  QLabel* Title;

 private:
  const SubtreeReport* report_ = nullptr;
};

}  // namespace qm
