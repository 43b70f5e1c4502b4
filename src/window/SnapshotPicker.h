// The snapshot picker: the snapshots kept of one container, newest first, with when each was
// counted, its total and whether it was counted whole, to choose the one a report is compared
// with. A list of rows a keyboard and a screen reader can go through; Enter or a double click
// chooses.
#pragma once

#include <QDialog>
#include <QTreeWidget>
#include <cstdint>
#include <vector>

#include "HistoryStore.h"

namespace qm {

class SnapshotPicker : public QDialog {
  Q_OBJECT
 public:
  enum Column { kTime, kObjects, kCompleteness, kEntries, kId, kColumns };

  SnapshotPicker(const QString& container, const std::vector<SnapshotSummary>& snapshots,
                 QWidget* parent = nullptr);
  // The snapshot chosen; 0 when none is.
  int64_t Chosen() const;

  QTreeWidget* List;
};

}  // namespace qm
