// The controls: combo box items as strings, the list box's selection and mouse handling, the
// panel's caption, the status labels and the tree box's drop-down.
#include "Controls.h"

#include <QHelpEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QToolTip>
#include <algorithm>

#include "Accessibility.h"

namespace qm {

QFont WindowFont() {
  QFont font(QStringLiteral("Arial"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(12);
  return font;
}

void WarnPlainly(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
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

TListBox::TListBox(QWidget* parent) : QAbstractItemView(parent), items_(model_) {
  InstallAccessibility();
  setModel(&model_);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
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

QSize TListBox::RowSize() const {
  if (!rowSize_.isValid()) {
    // The last row stands for all, as in a QListView of uniform rows: the longest, most likely.
    QModelIndex last = model_.index(model_.rowCount() - 1);
    if (!last.isValid()) return {0, fontMetrics().height()};
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    rowSize_ = itemDelegateForIndex(last)->sizeHint(option, last);
  }
  return rowSize_;
}

int TListBox::RowsShown() const {
  return std::max(1, viewport()->height() / RowHeight());
}

int64_t TListBox::RowAtY(int y) const {
  int h = RowHeight();
  int64_t rows = y >= 0 ? y / h : -((static_cast<int64_t>(-y) + h - 1) / h);
  return verticalScrollBar()->value() + rows;
}

QRect TListBox::RowRect(int64_t row) const {
  int h = RowHeight();
  // Far outside the viewport a row only needs to stay there: no overflow on huge lists.
  int64_t top = std::clamp<int64_t>((row - verticalScrollBar()->value()) * h, -(int64_t{1} << 28),
                                    int64_t{1} << 28);
  return {-horizontalOffset(), static_cast<int>(top),
          std::max(RowSize().width(), viewport()->width()), h};
}

QRect TListBox::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != &model_) return {};
  return RowRect(index.row());
}

void TListBox::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid() || index.model() != &model_) return;
  executeDelayedItemsLayout();  // the scroll range must know every row
  int row = index.row(), top = verticalScrollBar()->value(), shown = RowsShown();
  switch (hint) {
    case PositionAtTop:
      top = row;
      break;
    case PositionAtBottom:
      top = row - shown + 1;
      break;
    case PositionAtCenter:
      top = row - (shown - 1) / 2;
      break;
    case EnsureVisible:
      if (row < top) {
        top = row;
      } else if (row >= top + shown) {
        top = row - shown + 1;
      }
      break;
  }
  verticalScrollBar()->setValue(top);
  horizontalScrollBar()->setValue(0);  // rows start at the left edge
}

QModelIndex TListBox::indexAt(const QPoint& point) const {
  int64_t row = RowAtY(point.y());
  int x = point.x() + horizontalOffset();
  if (row < 0 || row >= model_.rowCount() || x < 0 ||
      x >= std::max(RowSize().width(), viewport()->width())) {
    return {};
  }
  return model_.index(static_cast<int>(row));
}

void TListBox::reset() {
  QAbstractItemView::reset();
  rowSize_ = QSize();
  updateGeometries();
  ListRowsChanged(this);
}

void TListBox::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QAbstractItemView::currentChanged(current, previous);
  ListCurrentChanged(this, current.isValid() ? current.row() : -1);
}

QModelIndex TListBox::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
  int rows = model_.rowCount();
  if (rows == 0) return {};
  QModelIndex current = currentIndex();
  if (!current.isValid()) return model_.index(0);
  int row = current.row();
  // A page is what the viewport shows, less the row that stays in view.
  int page = std::max(1, viewport()->height() / RowHeight() - 1);
  switch (action) {
    case MoveUp:
    case MovePrevious:
      --row;
      break;
    case MoveDown:
    case MoveNext:
      ++row;
      break;
    case MovePageUp:
      row -= page;
      break;
    case MovePageDown:
      row += page;
      break;
    case MoveHome:
      row = 0;
      break;
    case MoveEnd:
      row = rows - 1;
      break;
    case MoveLeft:
    case MoveRight:
      break;
  }
  return model_.index(std::clamp(row, 0, rows - 1));
}

int TListBox::horizontalOffset() const {
  return horizontalScrollBar()->value();
}

int TListBox::verticalOffset() const {
  return verticalScrollBar()->value() * RowHeight();
}

void TListBox::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  QRect area = rect.normalized();
  int64_t first = std::max<int64_t>(0, RowAtY(area.top()));
  int64_t last = std::min<int64_t>(model_.rowCount() - 1, RowAtY(area.bottom()));
  int left = -horizontalOffset(), right = left + std::max(RowSize().width(), viewport()->width());
  QItemSelection selection;
  if (first <= last && area.right() >= left && area.left() < right) {
    selection.select(model_.index(static_cast<int>(first)), model_.index(static_cast<int>(last)));
  }
  selectionModel()->select(selection, command);
}

QRegion TListBox::visualRegionForSelection(const QItemSelection& selection) const {
  int64_t shownFirst = verticalScrollBar()->value();
  int64_t shownLast = shownFirst + viewport()->height() / RowHeight() + 1;
  QRegion region;
  for (const QItemSelectionRange& range : selection) {
    if (!range.isValid() || range.model() != &model_) continue;
    int64_t top = std::max<int64_t>(range.top(), shownFirst);
    int64_t bottom = std::min<int64_t>(range.bottom(), shownLast);
    if (top <= bottom) region += RowRect(top).united(RowRect(bottom));
  }
  return region;
}

void TListBox::paintEvent(QPaintEvent* event) {
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  const QStyle::State state = option.state;
  const bool enabled = (state & QStyle::State_Enabled) != 0;
  const QModelIndex current = currentIndex();
  const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
  QPainter painter(viewport());
  int64_t first = std::max<int64_t>(0, RowAtY(event->rect().top()));
  int64_t last = std::min<int64_t>(model_.rowCount() - 1, RowAtY(event->rect().bottom()));
  for (int64_t row = first; row <= last; ++row) {
    QModelIndex index = model_.index(static_cast<int>(row));
    option.rect = RowRect(row);
    option.state = state;
    if (selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
    if (enabled) {
      bool itemEnabled = (model_.flags(index) & Qt::ItemIsEnabled) != 0;
      if (!itemEnabled) option.state &= ~QStyle::State_Enabled;
      option.palette.setCurrentColorGroup(itemEnabled ? QPalette::Normal : QPalette::Disabled);
    }
    if (focus && index == current) option.state |= QStyle::State_HasFocus;
    itemDelegateForIndex(index)->paint(&painter, option, index);
  }
}

void TListBox::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    rowSize_ = QSize();
  }
  QAbstractItemView::changeEvent(event);
}

void TListBox::updateGeometries() {
  // As a QListView does: a scroll bar that would show only because the other one takes room
  // stays hidden, or the two would take turns showing.
  QSize area = contentsRect().size();
  QSize row = RowSize();
  int h = RowHeight();
  int rows = model_.rowCount();
  int64_t height = int64_t{rows} * h;
  bool bothAsNeeded = verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded &&
                      horizontalScrollBarPolicy() == Qt::ScrollBarAsNeeded;
  bool wideRows = row.width() > area.width();
  bool vertical = height > area.height() - (wideRows ? horizontalScrollBar()->height() : 0);
  bool horizontal =
      row.width() > area.width() - (height > area.height() ? verticalScrollBar()->width() : 0);
  verticalScrollBar()->setSingleStep(1);
  verticalScrollBar()->setPageStep(RowsShown());
  verticalScrollBar()->setRange(0, bothAsNeeded && !vertical ? 0 : std::max(0, rows - RowsShown()));
  horizontalScrollBar()->setSingleStep(std::max(1, h));
  horizontalScrollBar()->setPageStep(viewport()->width());
  horizontalScrollBar()->setRange(
      0, bothAsNeeded && !horizontal ? 0 : std::max(0, row.width() - viewport()->width()));
  QAbstractItemView::updateGeometries();
}

void TListBox::scrollContentsBy(int dx, int dy) {
  // Vertical steps are rows.
  int pixels = dy * RowHeight();
  scrollDirtyRegion(dx, pixels);
  viewport()->scroll(dx, pixels);
}

void TListBox::rowsInserted(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsInserted(parent, start, end);
  rowSize_ = QSize();
  updateGeometries();
  viewport()->update();
  ListRowsChanged(this);
}

void TListBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    event->accept();
    return;
  }
  QAbstractItemView::mousePressEvent(event);
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  QAbstractItemView::mouseDoubleClickEvent(event);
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

namespace {
constexpr int kRightMargin = 8;  // what the window leaves free at its right edge
constexpr int kLabelHeight = 15;
}  // namespace

TStatusLabel::TStatusLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);  // names may hold "<"
  if (parent != nullptr) parent->installEventFilter(this);
}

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
  Fit();
}

int TStatusLabel::FullWidth() const {
  // The width the label's own size hint would give, without laying the text out again.
  return fontMetrics().horizontalAdvance(text()) + contentsMargins().left() +
         contentsMargins().right();
}

void TStatusLabel::Fit() {
  int width = FullWidth();
  if (QWidget* parent = parentWidget()) {
    width = std::min(width, std::max(0, parent->width() - kRightMargin - x()));
  }
  resize(width, kLabelHeight);
  update();
}

QString TStatusLabel::ShownText() const {
  if (width() >= FullWidth()) return text();
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

bool TStatusLabel::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    QString tip = toolTip();
    if (width() < FullWidth()) tip = tip.isEmpty() ? text() : text() + QStringLiteral("\n\n") + tip;
    if (tip.isEmpty()) {
      QToolTip::hideText();
      event->ignore();
    } else {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
    }
    return true;
  }
  return QLabel::event(event);
}

void TStatusLabel::paintEvent(QPaintEvent* event) {
  if (width() >= FullWidth()) return QLabel::paintEvent(event);
  QPainter painter(this);
  drawFrame(&painter);
  style()->drawItemText(&painter, contentsRect(),
                        QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), ShownText(), foregroundRole());
}

bool TStatusLabel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) Fit();
  return QLabel::eventFilter(watched, event);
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
