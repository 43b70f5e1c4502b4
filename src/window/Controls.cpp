// The controls: combo box items as strings, the list box's selection and mouse handling, and the
// panel's caption.
#include "Controls.h"

#include <QMouseEvent>
#include <QPainter>

namespace qm {

// --- ComboBoxItems

std::string ComboBoxItems::Strings(int index) const {
  return box_.itemText(index).toStdString();
}

uintptr_t ComboBoxItems::Objects(int index) const {
  return static_cast<uintptr_t>(box_.itemData(index).toULongLong());
}

int ComboBoxItems::IndexOf(std::string_view text) const {
  return box_.findText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                       Qt::MatchFixedString);
}

int ComboBoxItems::AddObject(std::string_view text, uintptr_t object) {
  box_.addItem(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
               QVariant::fromValue<qulonglong>(object));
  return box_.count() - 1;
}

// --- TListBox

TListBox::TListBox(QWidget* parent) : QListView(parent), items_(model_) {
  setModel(&model_);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformItemSizes(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setLayoutMode(QListView::Batched);
  setBatchSize(2000);
}

int TListBox::ItemIndex() const {
  QModelIndexList rows = selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

void TListBox::SetItemIndex(int index) {
  if (index < 0 || index >= model_.rowCount()) {
    selectionModel()->clear();
    return;
  }
  QModelIndex i = model_.index(index);
  selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
}

void TListBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    event->accept();
    return;
  }
  QListView::mousePressEvent(event);
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  QListView::mouseDoubleClickEvent(event);
  emit DoubleClicked();
}

// --- TPanel

TPanel::TPanel(const QString& caption, QWidget* parent) : QFrame(parent), caption_(caption) {
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setLineWidth(1);
}

void TPanel::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.drawText(contentsRect(), Qt::AlignCenter, caption_);
}

void TPanel::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  emit Resized();
}

}  // namespace qm
