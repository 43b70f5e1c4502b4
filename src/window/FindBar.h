// The find bar below the main window's lists: the text to find, the buttons that search and
// close, what the search came to, and the entries found (name, class, container) as they arrive,
// in a list that screen readers read row by row. It searches nothing itself: it asks the window
// (FindRequested) and shows what the window gives it.
#pragma once

#include <QAbstractTableModel>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <string>
#include <vector>

#include "SubtreeFinder.h"

namespace qm {

// The entries found: their names and classes made safe to show, and each one's name as the
// client takes it.
class FoundModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kName, kClass, kContainer, kColumns };
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void Clear();
  void Add(const FoundEntry& entry);
  const FoundEntry& Entry(int row) const { return rows_.at(static_cast<size_t>(row)).entry; }

 private:
  struct Row {
    FoundEntry entry;
    QString name, objectClass, container;
  };
  std::vector<Row> rows_;
};

class FindBar : public QFrame {
  Q_OBJECT
 public:
  // How high the bar is when it shows.
  static constexpr int kHeight = 190;
  explicit FindBar(QWidget* parent);

  QLineEdit* Text;
  QPushButton* FindButton;
  QPushButton* CloseButton;
  QLabel* Status;
  QTreeView* Results;

  FoundModel& Found() { return model_; }
  // Brings the text to the keyboard, all of it selected, to be typed over.
  void FocusText();
  // Whether the keyboard is anywhere in the bar.
  bool HasFocusWithin() const;

 signals:
  void FindRequested(const QString& text);
  // A found entry was chosen: Enter or a double-click in the list.
  void Chosen(int row);
  void CloseRequested();

 private:
  FoundModel model_;
};

}  // namespace qm
