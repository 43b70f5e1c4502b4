// The subtree report window: running the count, the tree, the class table, the treemap and its
// legend, export.
#include "ReportWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "Accessibility.h"
#include "CancellableClient.h"
#include "ReportFormats.h"
#include "ReportHistory.h"
#include "U_NDS.h"

namespace qm {

namespace {

constexpr int kRowRole = Qt::UserRole;         // the item's row in the report
constexpr int kShareRole = Qt::UserRole + 1;   // % of its parent, 0..100

QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Number(uint64_t n) {
  return QLocale().toString(static_cast<qulonglong>(n));
}

double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Sorts numeric columns by their numbers, the name column by the name.
class ReportItem : public QTreeWidgetItem {
 public:
  ReportItem(const SubtreeReport& report, int row) : report_(report), row_(row) {}
  bool operator<(const QTreeWidgetItem& other) const override {
    int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    // Columns and rows a comparison adds carry their own sort keys.
    if (column >= ReportWindow::kColumns || other.data(0, kRowRole).toInt() < 0) {
      QVariant mine = data(column, ReportWindow::kSortRole);
      QVariant theirs = other.data(column, ReportWindow::kSortRole);
      if (mine.isValid() && theirs.isValid()) return mine.toDouble() < theirs.toDouble();
      return QTreeWidgetItem::operator<(other);
    }
    const ReportRow& a = report_.rows[row_];
    const ReportRow& b = report_.rows[other.data(0, kRowRole).toInt()];
    switch (column) {
      case ReportWindow::kSubtree:
      case ReportWindow::kShare:
        return a.subtreeObjects < b.subtreeObjects;
      case ReportWindow::kDirect:
        return a.objects < b.objects;
      case ReportWindow::kContainers:
        return a.subtreeContainers < b.subtreeContainers;
      default:
        return QTreeWidgetItem::operator<(other);
    }
  }

 private:
  const SubtreeReport& report_;
  int row_;
};

// The "% of parent" column: the figure at the right, its bar in the room to its left, so the two
// never cover each other.
class ShareBar : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  static constexpr int kBarWidth = 60;
  static constexpr int kGap = 6;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // As wide as the widest figure ("100.0 %") whatever this one is, so the bars line up.
    int text = option.fontMetrics.horizontalAdvance(QStringLiteral("100.0 %"));
    size.setWidth(std::max(size.width(), text + kBarWidth + kGap + 8));
    return size;
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    const QString text = plain.text;
    plain.text.clear();
    QStyle* style = plain.widget != nullptr ? plain.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
    double share = std::clamp(index.data(kShareRole).toDouble(), 0.0, 100.0);
    QRect cell = option.rect.adjusted(4, 0, -4, 0);
    int textWidth = option.fontMetrics.horizontalAdvance(QStringLiteral("100.0 %"));
    QRect figure(cell.right() - textWidth, cell.top(), textWidth, cell.height());
    QRectF bar(cell.left(), cell.top() + 3, std::max(0, figure.left() - kGap - cell.left()),
               cell.height() - 6);
    painter->save();
    painter->setPen(QPen(option.palette.mid().color(), 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(bar);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(120, 160, 220));
    painter->drawRect(QRectF(bar.left(), bar.top(), bar.width() * share / 100.0, bar.height()));
    bool selected = (option.state & QStyle::State_Selected) != 0;
    painter->setPen(selected ? option.palette.highlightedText().color()
                             : option.palette.text().color());
    painter->drawText(figure, Qt::AlignRight | Qt::AlignVCenter, text);
    painter->restore();
  }
};

// A figure of the class table, shown as the locale writes it and sorted by its count.
class CountItem : public QTableWidgetItem {
 public:
  CountItem(const QString& text, uint64_t count) : QTableWidgetItem(text) {
    setData(kCountRole, static_cast<qulonglong>(count));
  }
  bool operator<(const QTableWidgetItem& other) const override {
    return data(kCountRole).toULongLong() < other.data(kCountRole).toULongLong();
  }

 private:
  static constexpr int kCountRole = Qt::UserRole;
};

// A swatch of a legend's colour.
QIcon Swatch(const QColor& colour, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(colour);
  QPainter painter(&pixmap);
  painter.setPen(colour.darker(170));
  painter.drawRect(0, 0, size - 1, size - 1);
  return QIcon(pixmap);
}

}  // namespace

ReportWindow::ReportWindow(CancellableClient* gate, QWidget* parent)
    : QWidget(parent, Qt::Window), gate_(gate) {
  InstallAccessibility();  // before anything asks what this window is
  setWindowTitle(QStringLiteral("Subtree report"));
  setAttribute(Qt::WA_DeleteOnClose);
  // Room for every column and a treemap that reads, within the screen.
  QSize size(1100, 660);
  if (QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen()) {
    size = size.boundedTo(screen->availableGeometry().size() * 0.9);
  }
  resize(size);

  Tree = new QTreeWidget;
  Tree->setColumnCount(kColumns);
  Tree->setHeaderLabels({QStringLiteral("Container"), QStringLiteral("Objects in subtree"),
                         QStringLiteral("% of parent"), QStringLiteral("Objects"),
                         QStringLiteral("Containers below"), QStringLiteral("Status")});
  Tree->setItemDelegateForColumn(kShare, new ShareBar(Tree));
  Tree->setUniformRowHeights(true);
  Tree->setSortingEnabled(true);
  Tree->sortByColumn(kSubtree, Qt::DescendingOrder);
  Tree->setTextElideMode(Qt::ElideMiddle);
  // Figures are never cut: their columns keep the width of their widest entry (a narrow pane
  // scrolls instead), set once a report is shown (FitFigureColumns: a column sized to its
  // contents measures its rows at every layout); the names can be made narrower, and are then
  // cut in the middle, sized from the largest rows.
  Tree->header()->setSectionResizeMode(QHeaderView::Interactive);
  for (int c : {kSubtree, kShare, kDirect, kContainers}) {
    Tree->header()->setSectionResizeMode(c, QHeaderView::Fixed);
  }
  Tree->header()->setResizeContentsPrecision(200);
  Tree->header()->setStretchLastSection(true);
  Tree->setColumnWidth(kName, 220);
  for (int c : {kSubtree, kShare, kDirect, kContainers}) {
    Tree->headerItem()->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
  }
  Tree->setAccessibleName(QStringLiteral("Containers of the report"));
  Tree->setAccessibleDescription(
      QStringLiteral("Each container with the objects in its subtree, its share of its parent, "
                     "the objects directly in it and the containers below it"));

  ClassesTitle = new QLabel(QStringLiteral("Classes"));
  ClassesTitle->setTextFormat(Qt::PlainText);
  Classes = new QTableWidget(0, 3);
  Classes->setHorizontalHeaderLabels(
      {QStringLiteral("Class"), QStringLiteral("Objects"), QStringLiteral("%")});
  Classes->verticalHeader()->hide();
  Classes->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Classes->setSelectionBehavior(QAbstractItemView::SelectRows);
  Classes->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  Classes->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  Classes->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  Classes->verticalHeader()->setDefaultSectionSize(Classes->fontMetrics().height() + 6);
  Classes->setAccessibleName(QStringLiteral("Classes"));
  Classes->setAccessibleDescription(
      QStringLiteral("The objects of the selected container's subtree by class"));
  ClassesTitle->setBuddy(Classes);

  Treemap = new TreemapView;
  Colouring = new QComboBox;
  Colouring->addItems({QStringLiteral("Colour by class"), QStringLiteral("Colour by branch"),
                       QStringLiteral("Colour by depth")});
  Colouring->setAccessibleName(QStringLiteral("Treemap colours"));
  Colouring->setAccessibleDescription(QStringLiteral("What the colours of the treemap show"));
  Legend = new QListWidget;
  Legend->setFlow(QListView::LeftToRight);
  Legend->setWrapping(true);
  Legend->setResizeMode(QListView::Adjust);
  Legend->setSelectionMode(QAbstractItemView::NoSelection);
  Legend->setFocusPolicy(Qt::TabFocus);
  Legend->setSpacing(2);
  Legend->setFrameShape(QFrame::NoFrame);
  Legend->setMaximumHeight(3 * (Legend->fontMetrics().height() + 8));
  Legend->setAccessibleName(QStringLiteral("Legend"));
  Legend->setAccessibleDescription(QStringLiteral("What each colour of the treemap stands for"));

  Progress = new QProgressBar;
  Progress->setRange(0, 0);
  Progress->setTextVisible(false);
  Progress->setAccessibleName(QStringLiteral("Counting"));
  Progress->setAccessibleDescription(QStringLiteral("Shown while the report counts; Esc stops it"));
  Progress->hide();
  Status = new QLabel;
  Status->setTextFormat(Qt::PlainText);
  Status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Status->setAccessibleDescription(QStringLiteral("The report's outcome"));
  RefreshButton = new QPushButton(QStringLiteral("&Refresh"));
  RefreshButton->setToolTip(QStringLiteral("Count the subtree again (F5)"));
  RefreshButton->setAccessibleDescription(RefreshButton->toolTip());
  SaveButton = new QPushButton(QStringLiteral("Save &as\u2026"));
  SaveButton->setToolTip(QStringLiteral("Save the report as CSV or JSON"));
  SaveButton->setAccessibleDescription(SaveButton->toolTip());
  CopyButton = new QPushButton(QStringLiteral("C&opy"));
  CopyButton->setToolTip(QStringLiteral("Copy the report as tab-separated values"));
  CopyButton->setAccessibleDescription(CopyButton->toolTip());
  auto* closeButton = new QPushButton(QStringLiteral("Close"));
  closeButton->setToolTip(QStringLiteral("Close the report (Esc)"));
  closeButton->setAccessibleDescription(closeButton->toolTip());

  Counts = new CountsTable;
  auto* side = new QSplitter(Qt::Vertical);
  auto* classes = new QWidget;
  auto* classesLayout = new QVBoxLayout(classes);
  classesLayout->setContentsMargins(0, 0, 0, 0);
  classesLayout->addWidget(ClassesTitle);
  classesLayout->addWidget(Classes, 1);
  side->addWidget(classes);
  auto* counts = new QWidget;
  auto* countsLayout = new QVBoxLayout(counts);
  countsLayout->setContentsMargins(0, 0, 0, 0);
  countsLayout->addWidget(Counts->Title);
  countsLayout->addWidget(Counts, 1);
  side->addWidget(counts);
  auto* map = new QWidget;
  auto* mapLayout = new QVBoxLayout(map);
  mapLayout->setContentsMargins(0, 0, 0, 0);
  auto* colouringRow = new QHBoxLayout;
  auto* colouringLabel = new QLabel(QStringLiteral("&Treemap:"));
  colouringLabel->setBuddy(Colouring);
  colouringRow->addWidget(colouringLabel);
  colouringRow->addWidget(Colouring, 1);
  mapLayout->addLayout(colouringRow);
  mapLayout->addWidget(Treemap, 1);
  mapLayout->addWidget(Legend);
  side->addWidget(map);
  side->setStretchFactor(0, 1);
  side->setStretchFactor(1, 1);
  side->setStretchFactor(2, 3);
  split_ = new QSplitter(Qt::Horizontal);
  split_->addWidget(Tree);
  split_->addWidget(side);
  split_->setStretchFactor(0, 3);
  split_->setStretchFactor(1, 2);
  split_->setSizes({660, 440});

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(Progress);
  bottom->addWidget(Status, 1);
  bottom->addWidget(RefreshButton);
  bottom->addWidget(SaveButton);
  bottom->addWidget(CopyButton);
  History = new ReportHistory(this);
  bottom->addWidget(History->Button);
  bottom->addWidget(closeButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(split_, 1);
  layout->addLayout(bottom);
  layout->insertWidget(0, History->Bar());

  connect(Tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    int row = item == nullptr ? -1 : item->data(0, kRowRole).toInt();
    ShowClasses(row);
    Counts->ShowRow(row);
    Treemap->SetSelected(row);
  });
  connect(Treemap, &TreemapView::TileClicked, this, &ReportWindow::SelectRow);
  connect(Colouring, &QComboBox::currentIndexChanged, this, [this](int index) {
    // An entry that says which colouring it is stands for that one (a comparison's change
    // colours, after the others).
    if (QVariant own = Colouring->itemData(index); own.isValid()) {
      SetColouring(static_cast<TreemapView::Colouring>(own.toInt()));
      return;
    }
    // After class, branch and depth: one entry per named count.
    int count = index - static_cast<int>(TreemapView::Colouring::kByCount);
    if (count >= 0) Treemap->SetCountColumn(static_cast<size_t>(count));
    SetColouring(count >= 0 ? TreemapView::Colouring::kByCount
                            : static_cast<TreemapView::Colouring>(index));
  });
  connect(RefreshButton, &QPushButton::clicked, this, [this] {
    if (!running_ && refresh_) refresh_();
  });
  connect(SaveButton, &QPushButton::clicked, this, &ReportWindow::SaveAs);
  connect(CopyButton, &QPushButton::clicked, this, &ReportWindow::CopyToClipboard);
  connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &ReportWindow::Escape);
  auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(refresh, &QShortcut::activated, RefreshButton, &QPushButton::click);
  RefreshButton->setEnabled(false);
  SaveButton->setEnabled(false);
  CopyButton->setEnabled(false);
}

void ReportWindow::SetRefresh(std::function<void()> refresh) {
  refresh_ = std::move(refresh);
  RefreshButton->setEnabled(refresh_ != nullptr && !running_);
}

void ReportWindow::SetColouring(TreemapView::Colouring colouring) {
  if (colouring != TreemapView::Colouring::kByCount &&
      colouring != TreemapView::Colouring::kByChange &&
      Colouring->currentIndex() != static_cast<int>(colouring)) {
    Colouring->setCurrentIndex(static_cast<int>(colouring));  // comes back here
    return;
  }
  Treemap->SetColouring(colouring);
  FillLegend();
}

// The colouring list's entries for the report's named counts, after the fixed ones; a count
// coloured by before stays chosen if the report still has it.
void ReportWindow::ColourByCounts() {
  const int fixed = static_cast<int>(TreemapView::Colouring::kByCount);
  QString chosen = Colouring->currentIndex() >= fixed ? Colouring->currentText() : QString();
  QSignalBlocker quiet(Colouring);
  while (Colouring->count() > fixed) Colouring->removeItem(fixed);
  for (const ReportCount& count : report_.counts) {
    Colouring->addItem(QStringLiteral("Colour by count: ") + Utf8(count.name));
  }
  int again = chosen.isEmpty() ? -1 : Colouring->findText(chosen);
  if (again >= 0) {
    Colouring->setCurrentIndex(again);
    Treemap->SetCountColumn(static_cast<size_t>(again - fixed));
  } else if (Treemap->CurrentColouring() == TreemapView::Colouring::kByCount) {
    Colouring->setCurrentIndex(0);
    Treemap->SetColouring(TreemapView::Colouring::kByClass);
  }
}

void ReportWindow::FillLegend() {
  Legend->clear();
  int size = Legend->fontMetrics().height();
  Legend->setIconSize(QSize(size, size));
  for (const TreemapView::LegendEntry& entry : Treemap->Legend()) {
    QString text = entry.label;
    if (entry.objects > 0) text += QStringLiteral(" (%1)").arg(Number(entry.objects));
    auto* item = new QListWidgetItem(Swatch(entry.colour, size), text, Legend);
    item->setData(Qt::UserRole, entry.colour);
    item->setToolTip(text);
  }
}

void ReportWindow::Run(DirContext context, int32_t status, const QString& container) {
  container_ = container;
  History->NoteSource(context, status, container);
  setWindowTitle(QStringLiteral("Subtree report of ") + container);
  running_ = true;
  RefreshButton->setEnabled(false);
  Progress->show();
  Status->setText(QStringLiteral("Counting the objects in %1\u2026").arg(container));
  SubtreeTally tally;
  // Entries are kept where the server's change feed can make them the base of a re-count, so
  // that Refresh reads only what changed; the report shown gives its entries to the count that
  // replaces it. Elsewhere none are kept: the report stays in proportion to its containers.
  TallyRequest request;
  request.entriesForFeed = true;
  request.entries = History->CountsWithEntries();  // after a Keep snapshot with entries
  SubtreeTally base;
  bool again = container == shownContainer_ && !report_.feedState.empty() &&
               report_.Complete() && !report_.cancelled;
  if (again) {
    base = TallyFromReport(std::move(report_));
    request.since = &base;
  }
  if (status == 0) {
    QByteArray name = container.toUtf8();
    // Where the server keeps counts, a guess at the total shows how far the count has come; it
    // is marked as one, and the exact figure replaces it.
    uint64_t estimate = 0;
    if (EstimateSubtree(context, name.toStdString(), estimate) != 0) estimate = 0;
    if (estimate > 0) {
      Progress->setRange(0, 1000);
      Progress->setValue(0);
      Status->setText(QStringLiteral("Counting the objects in %1\u2026 \u2248 %2 objects")
                          .arg(container, Number(estimate)));
    }
    status = TallySubtree(context, name.toStdString(), request, [this, estimate](uint64_t objects) {
      if (estimate == 0) {
        Status->setText(QStringLiteral("Counting\u2026 %1 objects so far").arg(Number(objects)));
      } else {
        Status->setText(QStringLiteral("Counting\u2026 %1 of \u2248 %2 objects")
                            .arg(Number(objects), Number(estimate)));
        Progress->setValue(static_cast<int>(std::min<uint64_t>(objects, estimate) * 1000 / estimate));
      }
      CurrentPlatform().ProcessMessages();
    }, tally);
    Progress->setRange(0, 0);
  }
  bool cancelled = status == kErrCancelled || (gate_ != nullptr && gate_->Cancelled());
  running_ = false;
  Progress->hide();
  RefreshButton->setEnabled(refresh_ != nullptr);
  if (tally.nodes.empty()) {
    ShowReport(SubtreeReport());
    Status->setText(cancelled ? QStringLiteral("Report of %1 cancelled").arg(container)
                              : QStringLiteral("Could not count the objects in %1: %2")
                                    .arg(container, Utf8(IncompleteCause(status))));
  } else {
    // The report takes the tally's entries (tens of megabytes for a large subtree); how it was
    // counted stays in the tally.
    ShowReport(BuildReport(std::move(tally), cancelled));
    shownContainer_ = container;
    if (again && !cancelled) {
      Status->setText(Status->text() +
                      (tally.incremental
                           ? QStringLiteral(" \u2014 read only what changed since the last count")
                           : QStringLiteral(" \u2014 counted in full: ") +
                                 Utf8(tally.fullReason.empty() ? std::string("no change feed")
                                                               : tally.fullReason)));
    }
  }
  if (closeAfterRun_) close();
}

void ReportWindow::ShowReport(SubtreeReport report) {
  report_ = std::move(report);
  FillTree();
  Treemap->SetReport(&report_);
  Counts->SetReport(&report_);
  Counts->parentWidget()->setVisible(!report_.counts.empty());  // no room taken without counts
  ColourByCounts();
  FillLegend();
  SaveButton->setEnabled(!report_.rows.empty());
  CopyButton->setEnabled(!report_.rows.empty());
  ShowOutcome();
  ShowClasses(-1);
  if (!report_.rows.empty()) SelectRow(0);
  FitTreePane();
  emit ReportShown();
}

void ReportWindow::FitTreePane() {
  // The tree gets what its columns need, short of the status, as long as the classes and the
  // treemap keep a useful width.
  QHeaderView* header = Tree->header();
  int need = Tree->frameWidth() * 2 + Tree->verticalScrollBar()->sizeHint().width() + 60;
  for (int c = 0; c < kStatus; ++c) need += header->sectionSize(c);
  int all = split_->width() > 0 ? split_->width() : width();
  int tree = std::clamp(need, all / 2, std::max(all / 2, all - 380));
  split_->setSizes({tree, all - tree});
}

void ReportWindow::FillTree() {
  Tree->setSortingEnabled(false);
  Tree->clear();
  items_.assign(report_.rows.size(), nullptr);
  const QIcon warning = style()->standardIcon(QStyle::SP_MessageBoxWarning);
  // The items are linked off the view and handed to it in one insertion: item by item, each one
  // would tell the view, and ten thousand rows held the events back far too long.
  std::vector<QList<QTreeWidgetItem*>> children(report_.rows.size());
  QList<QTreeWidgetItem*> tops;
  for (size_t i = 0; i < report_.rows.size(); ++i) {
    const ReportRow& row = report_.rows[i];
    auto* item = new ReportItem(report_, static_cast<int>(i));
    item->setData(0, kRowRole, static_cast<int>(i));
    item->setText(kName, Utf8(row.name));
    item->setText(kSubtree, Number(row.subtreeObjects));
    double share = row.parent < 0 ? 100.0
                                  : Percent(row.subtreeObjects,
                                            report_.rows[row.parent].subtreeObjects);
    item->setData(kShare, kShareRole, share);
    item->setText(kShare, QStringLiteral("%1 %").arg(share, 0, 'f', 1));
    item->setText(kDirect, Number(row.objects));
    item->setText(kContainers, Number(row.subtreeContainers));
    for (int c : {kSubtree, kDirect, kContainers}) item->setTextAlignment(c, Qt::AlignRight);
    if (!row.Complete()) {
      // Every total that includes a part not read whole says so, with the cause.
      item->setIcon(kName, warning);
      item->setText(kStatus, Utf8(row.status));
      for (int c = 0; c < kColumns; ++c) item->setToolTip(c, Utf8(row.status));
    }
    (row.parent < 0 ? tops : children[row.parent]).append(item);
    items_[i] = item;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!children[i].isEmpty()) items_[i]->addChildren(children[i]);
  }
  Tree->addTopLevelItems(tops);
  Tree->setSortingEnabled(true);
  Tree->sortByColumn(kSubtree, Qt::DescendingOrder);
  if (!items_.empty()) items_[0]->setExpanded(true);
  Tree->resizeColumnToContents(kName);
  FitFigureColumns();
  // Long names do not push the figures out of sight; the name column can still be widened.
  Tree->setColumnWidth(kName, std::min(Tree->columnWidth(kName), 360));
}

void ReportWindow::FitFigureColumns() {
  // Figures of more characters are the wider (digits are of one width, the separators fall
  // where the digits say), so only the longest texts of a column are measured, and the widest
  // of those as the view draws it.
  QHeaderView* header = Tree->header();
  const QFontMetrics metrics(Tree->font());
  for (int c : {kSubtree, kShare, kDirect, kContainers}) {
    qsizetype longest = 0;
    for (const QTreeWidgetItem* item : items_) longest = std::max(longest, item->text(c).size());
    QTreeWidgetItem* widest = nullptr;
    int widestAdvance = -1;
    for (QTreeWidgetItem* item : items_) {
      QString text = item->text(c);
      if (text.size() != longest) continue;
      if (int advance = metrics.horizontalAdvance(text); advance > widestAdvance) {
        widest = item;
        widestAdvance = advance;
      }
    }
    int width = header->sectionSizeHint(c);
    if (widest != nullptr) {
      width = std::max(width, Tree->sizeHintForIndex(Tree->indexFromItem(widest, c)).width());
    }
    header->resizeSection(c, width);
  }
}

void ReportWindow::ShowOutcome() {
  if (report_.rows.empty()) return;
  const ReportRow& top = report_.rows[0];
  QString text = QStringLiteral("%1 %2 in %3 %4 below %5")
                     .arg(Number(top.subtreeObjects),
                          top.subtreeObjects == 1 ? QStringLiteral("object")
                                                  : QStringLiteral("objects"),
                          Number(top.subtreeContainers),
                          top.subtreeContainers == 1 ? QStringLiteral("container")
                                                     : QStringLiteral("containers"),
                          Utf8(top.container));
  if (report_.cancelled) {
    text += QStringLiteral(" \u2014 partial: cancelled");
  } else if (!top.Complete()) {
    text += QStringLiteral(" \u2014 ") + Utf8(top.status);
  }
  Status->setText(text);
}

void ReportWindow::ShowClasses(int row) {
  Classes->setSortingEnabled(false);
  Classes->setRowCount(0);
  bool valid = row >= 0 && static_cast<size_t>(row) < report_.rows.size();
  QString title = valid ? QStringLiteral("Classes in ") + Utf8(report_.rows[row].container)
                        : QStringLiteral("Classes");
  ClassesTitle->setText(title);
  Classes->setAccessibleName(title);
  if (!valid) return;
  const ReportRow& r = report_.rows[row];
  for (size_t c = 0; c < report_.classes.size(); ++c) {
    uint64_t count = r.subtreeByClass[c];
    if (count == 0) continue;
    int at = Classes->rowCount();
    Classes->insertRow(at);
    Classes->setItem(at, 0, new QTableWidgetItem(Utf8(report_.classes[c])));
    auto* number = new CountItem(Number(count), count);
    number->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Classes->setItem(at, 1, number);
    auto* share = new CountItem(
        QStringLiteral("%1 %").arg(Percent(count, r.subtreeObjects), 0, 'f', 1), count);
    share->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Classes->setItem(at, 2, share);
  }
  Classes->setSortingEnabled(true);
  Classes->sortByColumn(1, Qt::DescendingOrder);
}

int ReportWindow::SelectedRow() const {
  QTreeWidgetItem* item = Tree->currentItem();
  return item == nullptr ? -1 : item->data(0, kRowRole).toInt();
}

QTreeWidgetItem* ReportWindow::ItemOf(int row) const {
  return row >= 0 && static_cast<size_t>(row) < items_.size() ? items_[row] : nullptr;
}

void ReportWindow::SelectRow(int row) {
  QTreeWidgetItem* item = ItemOf(row);
  if (item == nullptr) return;
  for (QTreeWidgetItem* up = item->parent(); up != nullptr; up = up->parent()) {
    up->setExpanded(true);
  }
  Tree->setCurrentItem(item);
  Tree->scrollToItem(item);
}

bool ReportWindow::SaveTo(const QString& path) {
  std::string text =
      path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive) ? ReportJson(report_)
                                                                  : ReportCsv(report_);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.flush()) {
    Status->setText(QStringLiteral("Could not save %1: %2").arg(path, file.errorString()));
    return false;
  }
  Status->setText(QStringLiteral("Saved to %1").arg(path));
  return true;
}

QString ReportWindow::SaveName(const QString& container, const QDate& date) {
  // Letters, digits and a few marks stay; anything a file system or a shell could take for
  // something else becomes "_", and no name starts with a dot (hidden) or a dash (an option).
  QString name;
  for (QChar c : container) {
    bool keep = c.isLetterOrNumber() || c == QLatin1Char('=') || c == QLatin1Char('.') ||
                c == QLatin1Char('-') || c == QLatin1Char('_');
    QChar put = keep ? c : QLatin1Char('_');
    if (put == QLatin1Char('_') && name.endsWith(QLatin1Char('_'))) continue;
    name += put;
  }
  while (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char('-'))) name.remove(0, 1);
  name.truncate(120);
  if (std::none_of(name.begin(), name.end(), [](QChar c) { return c.isLetterOrNumber(); })) {
    name = QStringLiteral("report");
  }
  return name + QLatin1Char('-') + date.toString(Qt::ISODate) + QStringLiteral(".csv");
}

QString ReportWindow::ProposedSavePath() const {
  QString container = report_.rows.empty() ? container_ : Utf8(report_.rows[0].container);
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return QDir(folder).filePath(SaveName(container, QDate::currentDate()));
}

void ReportWindow::SaveAs() {
  QString filter;
  QString path = QFileDialog::getSaveFileName(
      this, QStringLiteral("Save the report"), ProposedSavePath(),
      QStringLiteral("CSV (*.csv);;JSON (*.json)"), &filter);
  if (path.isEmpty()) return;
  if (filter.startsWith(QStringLiteral("JSON")) &&
      !path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) {
    if (path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) path.chop(4);
    path += QStringLiteral(".json");
  }
  SaveTo(path);
}

void ReportWindow::CopyToClipboard() {
  QGuiApplication::clipboard()->setText(Utf8(ReportTsv(report_)));
  Status->setText(QStringLiteral("Copied %1 rows").arg(report_.rows.size()));
}

void ReportWindow::Stop() {
  if (running_ && gate_ != nullptr) gate_->Cancel();
}

void ReportWindow::Escape() {
  if (running_) {
    Stop();
  } else {
    close();
  }
}

void ReportWindow::closeEvent(QCloseEvent* event) {
  if (running_) {
    // The count unwinds first; the window goes when it has.
    Stop();
    closeAfterRun_ = true;
    hide();
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace qm
