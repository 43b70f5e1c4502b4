// The connection dialog's "Counts" part: the tree's named counts (count.NAME = FILTER) as a small
// table of name and filter rows, with Add, Remove, presets by kind of server and a Test that
// counts the selected row's filter on the server. The dialog writes the rows as keys and runs the
// test; this part only edits and shows.
#pragma once

#include <QGroupBox>
#include <QString>
#include <vector>

#include "SubtreeTally.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace qm {

class CountsEditor : public QGroupBox {
  Q_OBJECT
 public:
  enum Column { kName, kFilter, kColumns };

  explicit CountsEditor(QWidget* parent = nullptr);

  void SetCounts(const std::vector<NamedCount>& counts);
  // The rows as keys would name them (names folded to lower case); rows without a name and a
  // filter are left out.
  std::vector<NamedCount> Counts() const;
  // The selected row's count, or none.
  bool Selected(NamedCount& count) const;
  // What the test found, as the dialog words it (plain text: it may quote the server).
  void ShowResult(const QString& text);

  QTableWidget* Table;
  QPushButton* Add;
  QPushButton* Remove;
  QComboBox* Kind;
  QPushButton* AddPresets;
  QPushButton* Test;
  QLabel* Result;

 signals:
  void TestRequested();

 private:
  void AddRow(const QString& name, const QString& filter);
};

}  // namespace qm
