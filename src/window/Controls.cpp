// The controls: combo box items as strings, the list box's selection and mouse handling, the
// panel's caption, the status labels and the tree box's drop-down.
#include "Controls.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPainter>

namespace qm {

QFont WindowFont() {
  QFont font(QStringLiteral("Arial"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(12);
  return font;
}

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

// --- TStatusLabel

TStatusLabel::TStatusLabel(QWidget* parent) : QLabel(parent) {}

void TStatusLabel::SetCaption(const QString& caption) {
  caption_ = caption;
  ShowText();
}

void TStatusLabel::SetNote(const QString& note) {
  if (note == note_) return;
  note_ = note;
  ShowText();
}

void TStatusLabel::ShowText() {
  QString text = caption_;
  if (!note_.isEmpty()) {
    if (text.isEmpty()) {
      text = note_;
      text[0] = text[0].toUpper();
    } else {
      text += QStringLiteral(" \u2014 ") + note_;
    }
  }
  setText(text);
  // The width the label's own size hint would give, without laying the text out again.
  int width =
      fontMetrics().horizontalAdvance(text) + contentsMargins().left() + contentsMargins().right();
  resize(width, 15);
}

// --- TComboBox

void TComboBox::showPopup() {
  QComboBox::showPopup();
  int row = findText(currentText(), Qt::MatchFixedString);
  QModelIndex index =
      row >= 0 ? model()->index(row, modelColumn(), rootModelIndex()) : QModelIndex();
  view()->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  if (index.isValid()) view()->scrollTo(index);
}

}  // namespace qm
