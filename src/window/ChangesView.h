// "What changed": the entries that came, went, moved or were renamed between a snapshot and the
// report, where both kept their entries, one row per entry (a move is one row, with the container
// it left and the one it is in), sortable by each column. When a side was not read whole, each row
// says so; when a side kept no entries, the window says which and lists nothing.
#pragma once

#include <QLabel>
#include <QTreeWidget>
#include <QWidget>

#include "SnapshotCompare.h"

namespace qm {

class ChangesView : public QWidget {
  Q_OBJECT
 public:
  enum Column {
    kChange,
    kEntry,
    kClass,
    kBefore,
    kFromContainer,
    kToContainer,
    kIncomplete,
    kColumns
  };
  // More rows than this are not listed (the summary says how many there are).
  static constexpr size_t kMostRows = 100000;

  explicit ChangesView(QWidget* parent = nullptr);
  void SetChanges(const QString& title, const EntryChanges& changes);

  QLabel* Summary;
  QTreeWidget* List;
};

}  // namespace qm
