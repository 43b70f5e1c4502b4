#include "QtPlatform.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <numeric>

namespace qm {

namespace {

Qt::CursorShape ShapeOf(TCursor cursor) {
  switch (cursor) {
    case crHourGlass:
      return Qt::WaitCursor;
    default:
      return Qt::ArrowCursor;
  }
}

QString CaptionOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning:
      return QStringLiteral("Warnung");
    case TMsgDlgType::mtError:
      return QStringLiteral("Fehler");
    case TMsgDlgType::mtInformation:
      return QStringLiteral("Information");
    case TMsgDlgType::mtConfirmation:
      return QStringLiteral("Bestätigen");
    case TMsgDlgType::mtCustom:
      break;
  }
  return QString::fromStdString(
      ApplicationTitleFromPath(QCoreApplication::applicationFilePath().toStdString()));
}

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning:
      return QMessageBox::Warning;
    case TMsgDlgType::mtError:
      return QMessageBox::Critical;
    case TMsgDlgType::mtInformation:
      return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation:
      return QMessageBox::Question;
    case TMsgDlgType::mtCustom:
      break;
  }
  return QMessageBox::NoIcon;
}

void RunBox(QMessageBox::Icon icon, const QString& caption, const std::string& text) {
  QMessageBox box(icon, caption, QString::fromStdString(text), QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.exec();
}

}  // namespace

// --- QtPlatform

namespace {

// Milliseconds from the kernel's coarse clock: a few nanoseconds to read, a few milliseconds of
// resolution, which is all the pump's throttle needs.
int64_t CoarseMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

QtPlatform::QtPlatform() : lastPump_(CoarseMilliseconds()) {}

void QtPlatform::SetScreenCursor(TCursor cursor) {
  cursor_ = cursor;
  if (cursor == crDefault) {
    while (QGuiApplication::overrideCursor() != nullptr) QGuiApplication::restoreOverrideCursor();
  } else if (QGuiApplication::overrideCursor() != nullptr) {
    QGuiApplication::changeOverrideCursor(QCursor(ShapeOf(cursor)));
  } else {
    QGuiApplication::setOverrideCursor(QCursor(ShapeOf(cursor)));
  }
}

void QtPlatform::ProcessMessages() {
  if (pumpIntervalMs_ > 0 && CoarseMilliseconds() - lastPump_ < pumpIntervalMs_) return;
  ++realPumps_;
  QCoreApplication::processEvents();
  lastPump_ = CoarseMilliseconds();
}

void QtPlatform::ShowMessage(const std::string& text) {
  RunBox(QMessageBox::NoIcon, CaptionOf(TMsgDlgType::mtCustom), text);
}

void QtPlatform::MessageDlg(const std::string& text, TMsgDlgType type) {
  RunBox(IconOf(type), CaptionOf(type), text);
}

// --- ListCollation

ListCollation& ListCollation::Instance() {
  static ListCollation instance;
  return instance;
}

ListCollation::ListCollation() : collator_(QLocale()) {
  collator_.setCaseSensitivity(Qt::CaseInsensitive);
  std::vector<char> chars;
  for (char c = 0x20; c < 0x7F; ++c) chars.push_back(c);
  auto cmp = [&](char a, char b) {
    return collator_.compare(QString(QChar(a)), QString(QChar(b)));
  };
  std::stable_sort(chars.begin(), chars.end(), [&](char a, char b) { return cmp(a, b) < 0; });
  unsigned char w = 1;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && cmp(chars[i - 1], chars[i]) != 0) ++w;
    weight_[static_cast<unsigned char>(chars[i])] = w;
  }
  // The table only holds where characters sort one by one: no contractions ("ch", "aa") and no
  // ignorable punctuation. Probe both; any disagreement leaves every comparison to the collator.
  auto agrees = [&](const std::string& a, const std::string& b) {
    int mine = FastCompare(a, b);
    int theirs = collator_.compare(QString::fromLatin1(a.data(), static_cast<int>(a.size())),
                                   QString::fromLatin1(b.data(), static_cast<int>(b.size())));
    return (mine < 0) == (theirs < 0) && (mine > 0) == (theirs > 0);
  };
  fast_ = true;
  bool ok = true;
  for (char x = 'a'; ok && x <= 'z'; ++x) {
    for (char y = 'a'; ok && y <= 'z'; ++y) {
      for (char z = 'a'; ok && z <= 'z'; ++z) ok = agrees({x, y}, {x, z}) && agrees({x, y}, {z});
    }
  }
  for (char c = 0x20; ok && c < 0x7F; ++c) ok = agrees({'a', c, 'z'}, {'a', 'z'});
  fast_ = ok;
}

bool ListCollation::Fast(std::string_view text) const {
  if (!fast_) return false;
  // Eight bytes at a time: any byte with the top bit set, below 0x20, or 0x7F leaves the table.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    uint64_t del = w ^ (kOnes * 0x7F);
    if ((w & kHigh) || ((w - kOnes * 0x20) & ~w & kHigh) || ((del - kOnes) & ~del & kHigh)) {
      return false;
    }
  }
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

int ListCollation::FastCompare(std::string_view a, std::string_view b) const {
  // Equal bytes weigh the same, so only the first differing bytes need the table (and, where
  // they weigh the same, as 'a' and 'A' do, the next ones).
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) break;
      i += 8;
    }
    while (i < n && a[i] == b[i]) ++i;
    if (i == n) break;
    unsigned char wa = weight_[static_cast<unsigned char>(a[i]) & 0x7F];
    unsigned char wb = weight_[static_cast<unsigned char>(b[i]) & 0x7F];
    if (wa != wb) return wa < wb ? -1 : 1;
    ++i;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int ListCollation::Compare(std::string_view a, std::string_view b) const {
  return collator_.compare(QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size())),
                           QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())));
}

// --- ListBoxModel

ListBoxModel::ListBoxModel(QObject* parent) : QAbstractListModel(parent) {
  flushTimer_.setSingleShot(true);
  flushTimer_.setInterval(100);
  connect(&flushTimer_, &QTimer::timeout, this, &ListBoxModel::Flush);
}

int ListBoxModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant ListBoxModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  const Item& item = items_[static_cast<size_t>(index.row())];
  return QString::fromUtf8(item.text, static_cast<qsizetype>(item.length));
}

ListBoxModel::Item ListBoxModel::Store(std::string_view text, uintptr_t object) {
  size_t need = text.size();
  while (block_ >= blocks_.size() || blockUsed_ + need > blocks_[block_].size) {
    if (block_ < blocks_.size()) ++block_;  // the current block is full: on to the next
    blockUsed_ = 0;
    if (block_ == blocks_.size()) {
      size_t size = std::max<size_t>(need, kBlockSize);
      blocks_.push_back({std::unique_ptr<char[]>(new char[size]), size});  // no need to zero it
    }
  }
  char* at = blocks_[block_].data.get() + blockUsed_;
  blockUsed_ += need;
  std::memcpy(at, text.data(), text.size());
  if (!collatorMode_ && !ListCollation::Instance().Fast(text)) ToCollatorMode();
  return Item{at, static_cast<uint32_t>(text.size()), object};
}

bool ListBoxModel::Less(const Item& a, const Item& b) const {
  if (collatorMode_) return ListCollation::Instance().Compare(a.Text(), b.Text()) < 0;
  return ListCollation::Instance().FastCompare(a.Text(), b.Text()) < 0;
}

void ListBoxModel::ToCollatorMode() {
  // Fast keys of earlier entries stay in the arena, unused from now on.
  collatorMode_ = true;
}

void ListBoxModel::SetSorted(bool sorted) {
  Flush();
  if (sorted == sorted_) return;
  sorted_ = sorted;
  if (!sorted_ || items_.size() < 2) return;
  beginResetModel();
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return Less(a, b); });
  endResetModel();
}

void ListBoxModel::Append(std::string_view text, uintptr_t object) {
  Item item = Store(text, object);
  if (!sorted_) {
    int row = static_cast<int>(items_.size());
    beginInsertRows(QModelIndex(), row, row);
    items_.push_back(item);
    endInsertRows();
    return;
  }
  pending_.push_back(item);
  if (pending_.size() >= kChunk) {
    Flush();
  } else if (!flushTimer_.isActive()) {
    flushTimer_.start();
  }
}

void ListBoxModel::Flush() {
  flushTimer_.stop();
  if (pending_.empty()) return;
  auto less = [this](const Item& a, const Item& b) { return Less(a, b); };
  // Directories often hand out entries in order already: then there is nothing to sort or merge.
  if (!std::is_sorted(pending_.begin(), pending_.end(), less)) {
    std::stable_sort(pending_.begin(), pending_.end(), less);
  }
  beginResetModel();
  if (items_.empty() || !Less(pending_.front(), items_.back())) {
    items_.insert(items_.end(), pending_.begin(), pending_.end());
  } else {
    size_t middle = items_.size();
    items_.insert(items_.end(), pending_.begin(), pending_.end());
    std::inplace_merge(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(middle),
                       items_.end(), less);
  }
  endResetModel();
  pending_.clear();
}

void ListBoxModel::Insert(int index, std::string_view text, uintptr_t object) {
  Flush();
  index = std::clamp(index, 0, static_cast<int>(items_.size()));
  Item item = Store(text, object);
  beginInsertRows(QModelIndex(), index, index);
  items_.insert(items_.begin() + index, item);
  endInsertRows();
}

void ListBoxModel::Clear() {
  flushTimer_.stop();
  beginResetModel();
  // The arena and the vectors keep their memory for the next fill: a list box is refilled over
  // and over, and touching fresh memory costs more than filling it.
  items_.clear();
  pending_.clear();
  block_ = 0;
  blockUsed_ = 0;
  collatorMode_ = false;
  endResetModel();
}

int ListBoxModel::Count() {
  Flush();
  return static_cast<int>(items_.size());
}

std::string ListBoxModel::Text(int index) {
  Flush();
  return std::string(items_.at(static_cast<size_t>(index)).Text());
}

uintptr_t ListBoxModel::Object(int index) {
  Flush();
  return items_.at(static_cast<size_t>(index)).object;
}

int ListBoxModel::IndexOf(const std::string& text) {
  Flush();
  QString wanted = QString::fromStdString(text);
  for (size_t i = 0; i < items_.size(); ++i) {
    std::string_view t = items_[i].Text();
    if (QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()))
            .compare(wanted, Qt::CaseInsensitive) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int ListBoxItems::AddObject(const std::string& text, uintptr_t object) {
  bool sorted = model_.Sorted();
  model_.Append(text, object);
  return sorted ? -1 : model_.rowCount() - 1;
}

// --- ComboBoxItems

std::string ComboBoxItems::Strings(int index) const {
  return box_.itemText(index).toStdString();
}

uintptr_t ComboBoxItems::Objects(int index) const {
  return static_cast<uintptr_t>(box_.itemData(index).toULongLong());
}

int ComboBoxItems::IndexOf(const std::string& text) const {
  return box_.findText(QString::fromStdString(text), Qt::MatchFixedString);
}

int ComboBoxItems::AddObject(const std::string& text, uintptr_t object) {
  box_.addItem(QString::fromStdString(text), QVariant::fromValue<qulonglong>(object));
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
