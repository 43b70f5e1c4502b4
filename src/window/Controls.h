// The controls the window needs beyond stock Qt: list boxes over the list model, the string-list
// views of list and combo boxes that the directory unit fills, a panel that draws its caption, the
// status labels and the tree box; and the one font of the window and its message boxes.
#pragma once

#include <QAbstractItemView>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "ListBoxModel.h"
#include "Platform.h"

namespace qm {

// The font of the window, of all its controls and of its message boxes: Arial (or a font with its
// metrics), 12 pixels high.
QFont WindowFont();

// A modal warning whose text is shown as it stands, never read as rich text: it may quote a
// server, a file or a name from outside.
void WarnPlainly(QWidget* parent, const QString& title, const QString& text);

// TStrings over a list box model.
class ListBoxItems : public TStrings {
 public:
  explicit ListBoxItems(ListBoxModel& model) : model_(model) {}
  int Count() const override { return model_.Count(); }
  std::string Strings(int index) const override { return model_.Text(index); }
  uintptr_t Objects(int index) const override { return model_.Object(index); }
  int IndexOf(std::string_view text) const override { return model_.IndexOf(text); }
  // In a sorted list the entry is merged later; the result is then -1.
  int AddObject(std::string_view text, uintptr_t object) override {
    bool sorted = model_.Sorted();
    model_.Append(text, object);
    return sorted ? -1 : model_.rowCount() - 1;
  }

 private:
  ListBoxModel& model_;
};

// TStrings over the items of a combo box.
class ComboBoxItems : public TStrings {
 public:
  explicit ComboBoxItems(QComboBox& box) : box_(box) {}
  int Count() const override { return box_.count(); }
  std::string Strings(int index) const override;
  uintptr_t Objects(int index) const override;
  int IndexOf(std::string_view text) const override;
  int AddObject(std::string_view text, uintptr_t object) override;

 private:
  QComboBox& box_;
};

// A list box: single selection, a double-click anywhere acts on the selection, and a right-click
// opens the context menu without selecting. Every row is as high and as wide as the last, so a
// row's place is its number times the row height: a list that grows to millions of rows while it is
// filled shows its rows at once, and no change of the list lays the rows out again. (A QListView
// lays every row out anew at each change and paints nothing until it is done: during a long fill
// it stayed blank.) Rows scroll by whole rows vertically and by pixels horizontally.
class TListBox : public QAbstractItemView, public TListSelection {
  Q_OBJECT
 public:
  explicit TListBox(QWidget* parent = nullptr);
  ListBoxModel& Model() { return model_; }
  TStrings& ItemsList() { return items_; }
  int ItemIndex() const override;
  const TStrings& Items() const override { return items_; }
  void SetItemIndex(int index);

  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint& point) const override;
  void reset() override;

 signals:
  void DoubleClicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex&) const override { return false; }
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void updateGeometries() override;
  void scrollContentsBy(int dx, int dy) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  // The size of every row: the last row's, as the item delegate measures it.
  QSize RowSize() const;
  int RowHeight() const { return std::max(1, RowSize().height()); }
  // Rows wholly inside the viewport; at least one.
  int RowsShown() const;
  // The row at a viewport height, which may lie outside the list.
  int64_t RowAtY(int y) const;
  QRect RowRect(int64_t row) const;

  ListBoxModel model_;
  ListBoxItems items_;
  mutable QSize rowSize_;  // measured when first needed after a change of the rows
};

// A panel: raised one-pixel bevel, caption drawn centred behind its children.
class TPanel : public QFrame {
  Q_OBJECT
 public:
  TPanel(const QString& caption, QWidget* parent);
  QString Caption() const { return caption_; }

 signals:
  void Resized();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString caption_;
};

// A status label: one line high and as wide as its text, but no wider than the room to its
// parent's right edge (less the window's 8-pixel margin): a longer text is painted cut, with "…",
// and its tooltip shows it whole, before the tooltip the label was given. The text is its caption
// and, after it, a note that outlives caption changes (what waits to run); either may be empty.
// text() is always the whole text.
class TStatusLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TStatusLabel(QWidget* parent);
  void SetCaption(const QString& caption);
  void SetNote(const QString& note);
  const QString& Caption() const { return caption_; }
  // The text as painted: whole, or cut to the label's width and ending in "…".
  QString ShownText() const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowText();
  // Sizes the label to its text within the room there is; again whenever the parent is resized.
  void Fit();
  int FullWidth() const;
  QString caption_;
  QString note_;
};

// The tree box: an editable combo box whose drop-down highlights the item that matches the text
// shown (letter case ignored), not the item it last chose, or none.
class TComboBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  void showPopup() override;
};

}  // namespace qm
