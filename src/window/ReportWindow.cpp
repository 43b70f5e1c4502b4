// The subtree report window: running the count, the tree, the class table, the treemap, export.
#include "ReportWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QShortcut>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "CancellableClient.h"
#include "ReportHistory.h"
#include "ReportFormats.h"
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

// The "% of parent" column as a bar with its figure.
class ShareBar : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    plain.text.clear();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter);
    double share = index.data(kShareRole).toDouble();
    QRectF bar = QRectF(option.rect).adjusted(2, 3, -2, -3);
    painter->save();
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(120, 160, 220));
    painter->drawRect(QRectF(bar.left(), bar.top(), bar.width() * share / 100.0, bar.height()));
    painter->setPen(option.palette.text().color());
    painter->drawText(bar, Qt::AlignCenter, index.data(Qt::DisplayRole).toString());
    painter->restore();
  }
};

}  // namespace

ReportWindow::ReportWindow(CancellableClient* gate, QWidget* parent)
    : QWidget(parent, Qt::Window), gate_(gate) {
  setWindowTitle(QStringLiteral("Subtree report"));
  setAttribute(Qt::WA_DeleteOnClose);
  resize(960, 600);

  Tree = new QTreeWidget;
  Tree->setColumnCount(kColumns);
  Tree->setHeaderLabels({QStringLiteral("Container"), QStringLiteral("Objects in subtree"),
                         QStringLiteral("% of parent"), QStringLiteral("Objects"),
                         QStringLiteral("Containers below"), QStringLiteral("Status")});
  Tree->setItemDelegateForColumn(kShare, new ShareBar(Tree));
  Tree->setUniformRowHeights(true);
  Tree->setSortingEnabled(true);
  Tree->sortByColumn(kSubtree, Qt::DescendingOrder);
  Tree->header()->setSectionResizeMode(QHeaderView::Interactive);
  Tree->setColumnWidth(kName, 220);
  Tree->setColumnWidth(kShare, 90);

  Classes = new QTableWidget(0, 3);
  Classes->setHorizontalHeaderLabels(
      {QStringLiteral("Class"), QStringLiteral("Objects"), QStringLiteral("%")});
  Classes->verticalHeader()->hide();
  Classes->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Classes->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  Classes->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  Classes->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  Classes->verticalHeader()->setDefaultSectionSize(Classes->fontMetrics().height() + 6);

  Treemap = new TreemapView;
  Colouring = new QComboBox;
  Colouring->addItems({QStringLiteral("Colour by class"), QStringLiteral("Colour by depth")});

  Progress = new QProgressBar;
  Progress->setRange(0, 0);
  Progress->setTextVisible(false);
  Progress->hide();
  Status = new QLabel;
  Status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  SaveButton = new QPushButton(QStringLiteral("Save &as\u2026"));
  CopyButton = new QPushButton(QStringLiteral("C&opy"));
  CopyButton->setToolTip(QStringLiteral("Copy the report as tab-separated values"));
  auto* closeButton = new QPushButton(QStringLiteral("Close"));

  auto* side = new QSplitter(Qt::Vertical);
  side->addWidget(Classes);
  auto* map = new QWidget;
  auto* mapLayout = new QVBoxLayout(map);
  mapLayout->setContentsMargins(0, 0, 0, 0);
  mapLayout->addWidget(Colouring);
  mapLayout->addWidget(Treemap, 1);
  side->addWidget(map);
  side->setStretchFactor(1, 1);
  auto* split = new QSplitter(Qt::Horizontal);
  split->addWidget(Tree);
  split->addWidget(side);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(Progress);
  bottom->addWidget(Status, 1);
  bottom->addWidget(SaveButton);
  bottom->addWidget(CopyButton);
  History = new ReportHistory(this);
  bottom->addWidget(History->Button);
  bottom->addWidget(closeButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(split, 1);
  layout->addLayout(bottom);
  layout->insertWidget(0, History->Bar());

  connect(Tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    int row = item == nullptr ? -1 : item->data(0, kRowRole).toInt();
    ShowClasses(row);
    Treemap->SetSelected(row);
  });
  connect(Treemap, &TreemapView::TileClicked, this, &ReportWindow::SelectRow);
  connect(Colouring, &QComboBox::currentIndexChanged, this, [this](int index) {
    Treemap->SetColouring(index == 1 ? TreemapView::Colouring::kByDepth
                                     : TreemapView::Colouring::kByClass);
  });
  connect(SaveButton, &QPushButton::clicked, this, &ReportWindow::SaveAs);
  connect(CopyButton, &QPushButton::clicked, this, &ReportWindow::CopyToClipboard);
  connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &ReportWindow::Stop);
  SaveButton->setEnabled(false);
  CopyButton->setEnabled(false);
}

void ReportWindow::Run(DirContext context, int32_t status, const QString& container) {
  container_ = container;
  History->NoteSource(context, status, container);
  setWindowTitle(QStringLiteral("Subtree report of ") + container);
  running_ = true;
  Progress->show();
  Status->setText(QStringLiteral("Counting the objects in %1\u2026").arg(container));
  SubtreeTally tally;
  if (status == 0) {
    QByteArray name = container.toUtf8();
    status = TallySubtree(context, name.toStdString(), History->Request(), [this](uint64_t objects) {
      Status->setText(QStringLiteral("Counting\u2026 %1 objects so far").arg(Number(objects)));
      CurrentPlatform().ProcessMessages();
    }, tally);
  }
  bool cancelled = status == kErrCancelled || (gate_ != nullptr && gate_->Cancelled());
  running_ = false;
  Progress->hide();
  if (tally.nodes.empty()) {
    Status->setText(cancelled ? QStringLiteral("Report of %1 cancelled").arg(container)
                              : QStringLiteral("Could not count the objects in %1: %2")
                                    .arg(container, Utf8(IncompleteCause(status))));
    report_ = SubtreeReport();
  } else {
    ShowReport(BuildReport(tally, cancelled));
  }
  if (closeAfterRun_) close();
}

void ReportWindow::ShowReport(SubtreeReport report) {
  report_ = std::move(report);
  FillTree();
  Treemap->SetReport(&report_);
  SaveButton->setEnabled(!report_.rows.empty());
  CopyButton->setEnabled(!report_.rows.empty());
  ShowOutcome();
  if (!report_.rows.empty()) SelectRow(0);
  emit ReportShown();
}

void ReportWindow::FillTree() {
  Tree->setSortingEnabled(false);
  Tree->clear();
  items_.assign(report_.rows.size(), nullptr);
  const QIcon warning = style()->standardIcon(QStyle::SP_MessageBoxWarning);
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
    if (row.parent < 0) {
      Tree->addTopLevelItem(item);
    } else {
      items_[row.parent]->addChild(item);
    }
    items_[i] = item;
  }
  Tree->setSortingEnabled(true);
  Tree->sortByColumn(kSubtree, Qt::DescendingOrder);
  if (!items_.empty()) items_[0]->setExpanded(true);
  for (int c : {kName, kSubtree, kDirect, kContainers}) Tree->resizeColumnToContents(c);
}

void ReportWindow::ShowOutcome() {
  if (report_.rows.empty()) return;
  const ReportRow& top = report_.rows[0];
  QString text = QStringLiteral("%1 objects in %2 containers below %3")
                     .arg(Number(top.subtreeObjects), Number(top.subtreeContainers),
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
  if (row < 0 || static_cast<size_t>(row) >= report_.rows.size()) return;
  const ReportRow& r = report_.rows[row];
  for (size_t c = 0; c < report_.classes.size(); ++c) {
    uint64_t count = r.subtreeByClass[c];
    if (count == 0) continue;
    int at = Classes->rowCount();
    Classes->insertRow(at);
    Classes->setItem(at, 0, new QTableWidgetItem(Utf8(report_.classes[c])));
    auto* number = new QTableWidgetItem;
    number->setData(Qt::DisplayRole, static_cast<qulonglong>(count));
    number->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Classes->setItem(at, 1, number);
    auto* share = new QTableWidgetItem(
        QStringLiteral("%1 %").arg(Percent(count, r.subtreeObjects), 0, 'f', 1));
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

void ReportWindow::SaveAs() {
  QString filter;
  QString path = QFileDialog::getSaveFileName(
      this, QStringLiteral("Save the report"), QStringLiteral("report.csv"),
      QStringLiteral("CSV (*.csv);;JSON (*.json)"), &filter);
  if (path.isEmpty()) return;
  if (filter.startsWith(QStringLiteral("JSON")) &&
      !path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) {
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
