// Showing a comparison in the report window: the columns and rows it adds, the class table, the
// treemap's change colours and their legend.
#include "CompareView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QStyle>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>

#include "DirNames.h"
#include "HistoryChart.h"
#include "SafeText.h"

namespace qm {

namespace {

// A change counts as much beyond this share of what was.
constexpr double kMuch = 0.25;

// The entry is found again by the kByChange value stored with it, not by this text.
const QString kChangeColouring = QStringLiteral("Colour by change");
constexpr auto kByChange = TreemapView::Colouring::kByChange;

// What the window's title says while it compares, after the report's own title.
QString TitleSuffix(int64_t id) {
  // BaseTitle searches for the words up to the number, so the two strings must stay alike;
  // otherwise each new report shown while comparing would add another suffix.
  return QStringLiteral(" \u2014 compared with snapshot %1").arg(id);
}

// The window's title without what a comparison added.
QString BaseTitle(const QString& title) {
  qsizetype at = title.indexOf(QStringLiteral(" \u2014 compared with snapshot "));
  return at < 0 ? title : title.left(at);
}

QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Number(uint64_t n) {
  return QLocale().toString(static_cast<qulonglong>(n));
}

// "+12", "-3", "0": the sign is always said, so a change reads as one.
QString Signed(int64_t n) {
  // The digits are formatted without a sign and the sign is put before them, so -1234 reads
  // "-1,234" where the locale groups by commas. Zero gets no sign.
  QString digits = QLocale().toString(static_cast<qlonglong>(n < 0 ? -n : n));
  return n > 0 ? QStringLiteral("+") + digits : n < 0 ? QStringLiteral("-") + digits : digits;
}

// What the "Change" column says of a row: added or removed, and which side is not whole.
QString ChangeText(const ComparedRow& row) {
  // Either part may be missing: an unchanged row read whole on both sides gives an empty text, and
  // an added row on a side not whole gives both, joined by "; ".
  QStringList parts;
  if (!row.status.empty()) parts << Utf8(row.status);
  if (!row.incomplete.empty())
    parts << QStringLiteral("incomplete ") + Utf8(SafeText(row.incomplete));
  return parts.join(QStringLiteral("; "));
}

// Rows a comparison adds sort by the numbers it gives them, beside the report's rows.
class RemovedItem : public QTreeWidgetItem {
 public:
  // Compares by the column the tree is sorted by, or column 0 for an item not yet in a tree.
  // Numbers are compared only when both items carry a sort key there; otherwise the base class
  // decides, as for columns given no key.
  bool operator<(const QTreeWidgetItem& other) const override {
    int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    QVariant mine = data(column, ReportWindow::kSortRole);
    QVariant theirs = other.data(column, ReportWindow::kSortRole);
    if (mine.isValid() && theirs.isValid()) return mine.toDouble() < theirs.toDouble();
    return QTreeWidgetItem::operator<(other);
  }
};

// A cell that shows a formatted number but sorts by the plain one. As text, "1,000" would come
// before "9", and "+5" would not sort against "-5" by value.
class ClassItem : public QTableWidgetItem {
 public:
  ClassItem(const QString& text, double key) : QTableWidgetItem(text) {
    setData(ReportWindow::kSortRole, key);
    setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  // This item has a key from its constructor, so only the other one is tested. Against a cell
  // without a key the table's ordinary comparison is used.
  bool operator<(const QTableWidgetItem& other) const override {
    QVariant theirs = other.data(ReportWindow::kSortRole);
    if (theirs.isValid()) return data(ReportWindow::kSortRole).toDouble() < theirs.toDouble();
    return QTableWidgetItem::operator<(other);
  }
};

}  // namespace

// The tests run in order of precedence: a side not whole outranks everything, so even an added row
// is then kUnsure. With 100 objects before, 125 now is kGrew, as 25 is not beyond the quarter, and
// 126 is kGrewMuch. A removed container that went from 100 to 0 is kShrankMuch.
ChangeBand BandOf(const ComparedRow& row) {
  if (!row.beforeComplete || !row.afterComplete) return ChangeBand::kUnsure;
  if (row.status == "added") return ChangeBand::kAdded;
  int64_t delta = row.objectsInSubtree.Delta();
  if (delta == 0) return ChangeBand::kSame;
  double was = static_cast<double>(row.objectsInSubtree.before);
  bool much = was == 0 || std::fabs(static_cast<double>(delta)) > kMuch * was;
  if (delta > 0) return much ? ChangeBand::kGrewMuch : ChangeBand::kGrew;
  return much ? ChangeBand::kShrankMuch : ChangeBand::kShrank;
}

// The tiles and the legend both take their colours from here, which keeps them in agreement.
QColor BandColour(ChangeBand band) {
  switch (band) {
    case ChangeBand::kAdded:
      return QColor(40, 140, 70);
    case ChangeBand::kGrewMuch:
      return QColor(90, 180, 110);
    case ChangeBand::kGrew:
      return QColor(185, 225, 185);
    case ChangeBand::kSame:
      return QColor(228, 228, 228);
    case ChangeBand::kShrank:
      return QColor(245, 200, 180);
    case ChangeBand::kShrankMuch:
      return QColor(215, 95, 70);
    // Reached for kUnsure, and for kBands, which is a count and not a band of its own.
    default:
      return QColor(240, 215, 110);
  }
}

// The words "a quarter" state the value of kMuch; a change to that constant needs a change here
// too.
QString BandLabel(ChangeBand band) {
  switch (band) {
    case ChangeBand::kAdded:
      return QStringLiteral("added");
    case ChangeBand::kGrewMuch:
      return QStringLiteral("grew by more than a quarter");
    case ChangeBand::kGrew:
      return QStringLiteral("grew");
    case ChangeBand::kSame:
      return QStringLiteral("unchanged");
    case ChangeBand::kShrank:
      return QStringLiteral("shrank");
    case ChangeBand::kShrankMuch:
      return QStringLiteral("shrank by more than a quarter");
    default:
      return QStringLiteral("a side not counted whole");
  }
}

// The window is the QObject parent, so this object goes when the window does. Bar is built hidden
// and without a parent, and Apply and End show and hide it.
CompareView::CompareView(ReportWindow* window) : QObject(window), window_(window) {
  Bar = new QWidget;
  Bar->setAccessibleName(QStringLiteral("Comparison"));
  Summary = new QLabel;
  Summary->setTextFormat(Qt::PlainText);
  Summary->setWordWrap(true);
  Summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Summary->setAccessibleName(QStringLiteral("What the comparison found"));
  EndButton = new QPushButton(QStringLiteral("&End compare"));
  EndButton->setAccessibleDescription(QStringLiteral("Show the report alone again"));
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(Summary, 1);
  top->addWidget(EndButton, 0, Qt::AlignTop);
  auto* layout = new QVBoxLayout(Bar);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(top);
  Bar->hide();

  connect(EndButton, &QPushButton::clicked, this, &CompareView::End);
  connect(window_, &ReportWindow::ReportShown, this, [this] {
    // The tree was filled anew: the items made for it are gone with it.
    removed_.clear();
    // The pointers are dropped without deleting, since the tree has already deleted the items.
    // This must come before Apply, which builds both lists again from the kept before_ and the new
    // report.
    items_.clear();
    if (active_) Apply();
  });
}

// The connections made in Start stay after End, so the flag is what silences this slot when
// nothing is compared.
void CompareView::OnCurrentChanged() {
  if (active_) DecorateClasses();
}

void CompareView::Start(SubtreeReport before, const SnapshotSummary& against) {
  // Connected here rather than when made, so that it comes after the window's own handler, which
  // fills the class table anew.
  connect(window_->Tree, &QTreeWidget::currentItemChanged, this, &CompareView::OnCurrentChanged,
          Qt::UniqueConnection);
  // The unique connection matters when Start is called a second time: without it each later pick
  // would run the slot twice.
  connect(window_->Colouring, &QComboBox::currentIndexChanged, this,
          &CompareView::OnColouringPicked, Qt::UniqueConnection);
  // Start may be called while another comparison is shown. The old rows and columns have to go
  // first, as Apply only adds to the tree and forgets nothing itself.
  RemoveDecorations();
  before_ = std::move(before);
  against_ = against;
  // Set before Apply, because ColourTreemap and SetColourByChange test it and would otherwise send
  // the treemap no colours.
  active_ = true;
  Apply();
}

// Rebuilds everything shown from before_ and the window's present report; it runs on Start and
// again for each report shown while comparing. The comparison and comparedOf_ come first, since
// the class table and the treemap look rows up through them.
void CompareView::Apply() {
  comparison_ = CompareReports(before_, window_->Report());
  // Turns afterRow around: if compared row 5 has afterRow 3, comparedOf_[3] becomes 5. Report rows
  // that no compared row points at keep -1, and removed rows, whose afterRow is negative, have no
  // place here.
  comparedOf_.assign(window_->Report().rows.size(), -1);
  for (size_t i = 0; i < comparison_.rows.size(); ++i) {
    int after = comparison_.rows[i].afterRow;
    if (after >= 0 && static_cast<size_t>(after) < comparedOf_.size()) {
      comparedOf_[after] = static_cast<int>(i);
    }
  }
  DecorateTree();
  DecorateClasses();
  ShowSummary();
  // The colouring box lists the treemap's colourings in their order; change colours come last,
  // and only while comparing.
  if (ChangeEntry() < 0) window_->Colouring->addItem(kChangeColouring, static_cast<int>(kByChange));
  // Passing the present value applies the kept choice to the new colours. As the flag does not
  // change, ColourByChangeChanged is not emitted.
  SetColourByChange(colourByChange_);
  window_->setWindowTitle(BaseTitle(window_->windowTitle()) + TitleSuffix(against_.id));
  Bar->show();
}

// Relies on the compared rows coming parent before child with their depth, as a walk down the tree
// gives them. Rows the report has keep the window's items and gain columns; rows it lacks get new
// items under their parent's item.
void CompareView::DecorateTree() {
  QTreeWidget* tree = window_->Tree;
  const SubtreeReport& report = window_->Report();
  // With sorting on, the tree could reorder itself at each item added or key set below.
  tree->setSortingEnabled(false);
  tree->setColumnCount(kColumns);
  QTreeWidgetItem* header = tree->headerItem();
  header->setText(kBefore, QStringLiteral("Before"));
  header->setText(kDelta, QStringLiteral("\u0394 objects"));
  header->setText(kChange, QStringLiteral("Change"));
  header->setToolTip(kBefore, QStringLiteral("Objects in the subtree in the snapshot"));
  header->setToolTip(kDelta,
                     QStringLiteral("Objects in the subtree now, less those in the snapshot"));

  items_.assign(comparison_.rows.size(), nullptr);
  const QIcon warning = window_->style()->standardIcon(QStyle::SP_MessageBoxWarning);
  std::vector<size_t> parents;  // the compared row at each depth on the way down
  for (size_t i = 0; i < comparison_.rows.size(); ++i) {
    const ComparedRow& row = comparison_.rows[i];
    // Cuts the path back to this row's ancestors. For depths 0, 1, 2, 1 the fourth row shrinks the
    // path to one entry, row 0, which is then its parent.
    parents.resize(row.depth);
    QTreeWidgetItem* item = row.afterRow >= 0 ? window_->ItemOf(row.afterRow) : nullptr;
    if (item == nullptr && row.afterRow < 0) {
      auto* gone = new RemovedItem;
      // -1 stands for no row of the report, so a removed container is looked up by its item
      // instead, as DecorateClasses does.
      gone->setData(0, ReportWindow::kRowDataRole, -1);
      gone->setText(ReportWindow::kName, Utf8(row.name));
      gone->setText(ReportWindow::kSubtree, QStringLiteral("\u2014"));
      gone->setText(ReportWindow::kDirect, QStringLiteral("\u2014"));
      gone->setText(ReportWindow::kContainers, QStringLiteral("\u2014"));
      gone->setText(ReportWindow::kStatus, QStringLiteral("removed"));
      for (int c : {ReportWindow::kSubtree, ReportWindow::kDirect, ReportWindow::kContainers}) {
        gone->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
      }
      QFont font = gone->font(0);
      font.setStrikeOut(true);
      gone->setFont(ReportWindow::kName, font);
      for (int c = 0; c < kColumns; ++c)
        gone->setForeground(c, window_->palette().placeholderText());
      // A removed row may stand under a container still present or under another removed one;
      // items_ holds both kinds. Without a parent item it is put at the top level.
      QTreeWidgetItem* parent =
          row.depth > 0 && parents.size() == row.depth ? items_[parents[row.depth - 1]] : nullptr;
      if (parent != nullptr) {
        parent->addChild(gone);
      } else {
        tree->addTopLevelItem(gone);
      }
      // Parents are added here before their children, the order RemoveDecorations reverses when it
      // deletes them.
      removed_.push_back(gone);
      item = gone;
    }
    // Recorded even when null, so that items_ and the path keep one entry per row. Readers of
    // items_ have to test for null.
    items_[i] = item;
    parents.push_back(i);
    if (item == nullptr) continue;
    // The report's own numbers as sort keys, so its rows and the removed ones sort together.
    const ReportRow* now = row.afterRow >= 0 ? &report.rows[row.afterRow] : nullptr;
    item->setData(ReportWindow::kSubtree, ReportWindow::kSortRole,
                  static_cast<double>(now ? now->subtreeObjects : 0));
    // The share sorts by the same object count as the subtree column; a removed row counts as 0 in
    // both.
    item->setData(ReportWindow::kShare, ReportWindow::kSortRole,
                  static_cast<double>(now ? now->subtreeObjects : 0));
    item->setData(ReportWindow::kDirect, ReportWindow::kSortRole,
                  static_cast<double>(now ? now->objects : 0));
    item->setData(ReportWindow::kContainers, ReportWindow::kSortRole,
                  static_cast<double>(now ? now->subtreeContainers : 0));
    // A dash says the snapshot had no such container, while 0 says it had one with no objects.
    item->setText(kBefore, row.beforeRow >= 0 ? Number(row.objectsInSubtree.before)
                                              : QStringLiteral("\u2014"));
    item->setData(kBefore, ReportWindow::kSortRole,
                  static_cast<double>(row.objectsInSubtree.before));
    item->setText(kDelta, Signed(row.objectsInSubtree.Delta()));
    item->setData(kDelta, ReportWindow::kSortRole,
                  static_cast<double>(row.objectsInSubtree.Delta()));
    item->setText(kChange, ChangeText(row));
    // Sorts by the band's place in ChangeBand, so added rows come first in ascending order and
    // unsure ones last.
    item->setData(kChange, ReportWindow::kSortRole, static_cast<double>(BandOf(row)));
    for (int c : {static_cast<int>(kBefore), static_cast<int>(kDelta)}) {
      item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    }
    if (!row.incomplete.empty()) {
      item->setIcon(kChange, warning);
      QString tip =
          QStringLiteral("Not to be trusted as a change: ") + Utf8(SafeText(row.incomplete));
      for (int c = kBefore; c < kColumns; ++c) item->setToolTip(c, tip);
    }
  }
  tree->setSortingEnabled(true);
  // Beside the count they compare: Container, Objects in subtree, Before, change, what changed.
  QHeaderView* columns = tree->header();
  for (int c = kBefore; c < kColumns; ++c) {
    // Only the visible position moves. The logical column numbers stay, so all code here goes on
    // using kBefore, kDelta and kChange. Reading visualIndex each time keeps this right when the
    // columns were moved by an earlier run.
    columns->moveSection(columns->visualIndex(c), ReportWindow::kSubtree + 1 + (c - kBefore));
    tree->resizeColumnToContents(c);
  }
  ExpandChanges();
}

void CompareView::ExpandChanges() {
  // The way down to what changed is opened, up to a bound: a tree that changed everywhere would
  // otherwise open whole.
  constexpr int kMostOpened = 200;
  // Counts opened ancestors, not changed rows. The bound is tested between rows, so the path being
  // opened is finished even if it goes past the limit.
  int opened = 0;
  for (size_t i = 0; i < comparison_.rows.size() && opened < kMostOpened; ++i) {
    const ComparedRow& row = comparison_.rows[i];
    // A container whose total stayed the same is passed over even if containers below it changed;
    // those are reached as rows of their own.
    if (row.status.empty() && row.objectsInSubtree.Delta() == 0) continue;
    if (items_[i] == nullptr) continue;
    // Starts at the parent, since the changed row need only be visible. The climb ends at the
    // first ancestor already open, so a path shared by many changed rows is opened and counted
    // once.
    for (QTreeWidgetItem* up = items_[i]->parent(); up != nullptr && !up->isExpanded();
         up = up->parent()) {
      up->setExpanded(true);
      ++opened;
    }
  }
}

// Adds the snapshot's numbers to the class table of the selected container. The window must have
// filled the table first, because the rows are matched by the class names found in it.
void CompareView::DecorateClasses() {
  QTableWidget* table = window_->Classes;
  int row = window_->SelectedRow();
  QTreeWidgetItem* current = window_->Tree->currentItem();
  int compared = row >= 0 && static_cast<size_t>(row) < comparedOf_.size() ? comparedOf_[row] : -1;
  // A removed container has no row in the report, so the selected item itself is searched for
  // among the compared rows.
  for (size_t i = 0; compared < 0 && current != nullptr && i < items_.size(); ++i) {
    if (items_[i] == current) compared = static_cast<int>(i);
  }
  // The user's sorting is noted and switched off while cells are set, as a sorted table would move
  // a row as soon as one of its cells changed. It is put back at the end.
  int sortColumn = table->horizontalHeader()->sortIndicatorSection();
  Qt::SortOrder order = table->horizontalHeader()->sortIndicatorOrder();
  table->setSortingEnabled(false);
  table->setColumnCount(kClassColumns);
  table->setHorizontalHeaderItem(kClassBefore, new QTableWidgetItem(QStringLiteral("Before")));
  table->setHorizontalHeaderItem(kClassDelta, new QTableWidgetItem(QStringLiteral("\u0394")));
  // With nothing to compare, the two columns keep their headings and no cells are set.
  if (compared < 0) {
    table->setSortingEnabled(true);
    return;
  }
  const ComparedRow& r = comparison_.rows[compared];
  // Class names are matched with their case folded, as the table and the comparison may write the
  // same class differently.
  QHash<QString, int> column;
  for (size_t c = 0; c < comparison_.classes.size(); ++c) {
    column.insert(Utf8(FoldCase(comparison_.classes[c])), static_cast<int>(c));
  }
  std::vector<bool> shown(comparison_.classes.size(), false);
  for (int at = 0; at < table->rowCount(); ++at) {
    QTableWidgetItem* name = table->item(at, 0);
    if (name == nullptr) continue;
    int c = column.value(Utf8(FoldCase(name->text().toStdString())), -1);
    if (c < 0) continue;
    shown[c] = true;
    const CountPair& pair = r.byClass[c];
    table->setItem(at, kClassBefore,
                   new ClassItem(Number(pair.before), static_cast<double>(pair.before)));
    table->setItem(at, kClassDelta,
                   new ClassItem(Signed(pair.Delta()), static_cast<double>(pair.Delta())));
  }
  // Classes the container had and has no more.
  for (size_t c = 0; c < comparison_.classes.size(); ++c) {
    const CountPair& pair = r.byClass[c];
    // A class held 5 times before and never now gets a row of its own, with 0, "0.0 %", "5" and
    // "-5". One that is not in the table and was not there before either is left out.
    if (shown[c] || pair.before == 0) continue;
    int at = table->rowCount();
    table->insertRow(at);
    table->setItem(at, 0, new QTableWidgetItem(Utf8(comparison_.classes[c])));
    auto* none = new QTableWidgetItem;
    // Stored as a number rather than text, so that the plain table item sorts by value.
    none->setData(Qt::DisplayRole, static_cast<qulonglong>(pair.after));
    none->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    table->setItem(at, 1, none);
    table->setItem(at, 2, new ClassItem(QStringLiteral("0.0 %"), 0));
    table->setItem(at, kClassBefore,
                   new ClassItem(Number(pair.before), static_cast<double>(pair.before)));
    table->setItem(at, kClassDelta,
                   new ClassItem(Signed(pair.Delta()), static_cast<double>(pair.Delta())));
  }
  table->setSortingEnabled(true);
  table->sortByColumn(sortColumn, order);
}

// The totals come from the first compared row and are left out when there is none. A row may count
// twice, as added and as unsure.
void CompareView::ShowSummary() {
  const ComparedRow* top = comparison_.rows.empty() ? nullptr : &comparison_.rows[0];
  int added = 0, removed = 0, unsure = 0;
  for (const ComparedRow& row : comparison_.rows) {
    if (row.status == "added") ++added;
    if (row.status == "removed") ++removed;
    if (!row.incomplete.empty()) ++unsure;
  }
  // The time and the completeness are filled in by one call, so a percent sign inside the first
  // cannot be taken for the place of the second.
  QString text = QStringLiteral("Compared with snapshot %1 of %2 (%3)")
                     .arg(against_.id)
                     .arg(SnapshotTime(against_), Completeness(against_));
  if (top != nullptr) {
    text += QStringLiteral(": %1 \u2192 %2 objects (%3)")
                .arg(Number(top->objectsInSubtree.before), Number(top->objectsInSubtree.after),
                     Signed(top->objectsInSubtree.Delta()));
  }
  text += (added == 1 ? QStringLiteral("; %1 container added, %2 removed")
                      : QStringLiteral("; %1 containers added, %2 removed"))
              .arg(added)
              .arg(removed);
  if (unsure > 0) {
    text += (unsure == 1 ? QStringLiteral("; %1 row touches a side not counted whole, and says so")
                         : QStringLiteral("; %1 rows touch a side not counted whole, and say so"))
                .arg(unsure);
  }
  Summary->setText(text);
}

// Makes one colour per row of the report and a legend of the bands in use. When no comparison is
// active both lists go out empty, which takes the earlier colours away.
void CompareView::ColourTreemap() {
  std::vector<QColor> colours;
  std::vector<TreemapView::LegendEntry> legend;
  const SubtreeReport& report = window_->Report();
  if (active_) {
    // Each band in use, in the bands' order, with the objects directly in its containers.
    std::vector<TreemapView::LegendEntry> bands(static_cast<size_t>(ChangeBand::kBands));
    // Kept apart from the object count, because a band whose containers hold no objects directly
    // still belongs in the legend.
    std::vector<bool> used(bands.size(), false);
    colours.assign(report.rows.size(), BandColour(ChangeBand::kSame));
    for (size_t r = 0; r < comparedOf_.size() && r < report.rows.size(); ++r) {
      ChangeBand band =
          comparedOf_[r] >= 0 ? BandOf(comparison_.rows[comparedOf_[r]]) : ChangeBand::kSame;
      auto b = static_cast<size_t>(band);
      colours[r] = BandColour(band);
      used[b] = true;
      // Adds only the objects directly in the container. Subtree totals would count an object once
      // for each container above it.
      bands[b].objects += report.rows[r].objects;
    }
    for (size_t b = 0; b < bands.size(); ++b) {
      if (!used[b]) continue;
      bands[b].label = BandLabel(static_cast<ChangeBand>(b));
      bands[b].colour = BandColour(static_cast<ChangeBand>(b));
      legend.push_back(bands[b]);
    }
  }
  window_->Treemap->SetChangeColours(std::move(colours), std::move(legend));
}

int CompareView::ChangeEntry() const {
  return window_->Colouring->findData(static_cast<int>(kByChange));
}

// May be called with no comparison active: the choice is then only kept and takes effect at the
// next Start. The colours are sent before the box is changed, so they are ready when the treemap
// switches.
void CompareView::SetColourByChange(bool on) {
  bool changed = colourByChange_ != on;
  colourByChange_ = on;
  ColourTreemap();
  // Through the colouring box, so that the treemap, the box and the legend agree.
  QComboBox* box = window_->Colouring;
  int entry = ChangeEntry();
  if (active_ && on && entry >= 0) {
    if (box->currentIndex() != entry) {
      // Remembers the colouring to return to. Changing the box calls OnColouringPicked, which
      // finds the flag already set to what it wants and stops there.
      colouringBefore_ = box->currentIndex();
      box->setCurrentIndex(entry);
    } else {
      window_->SetColouring(kByChange);  // new colours, the same entry
    }
  } else if (entry >= 0 && box->currentIndex() == entry) {
    // The change entry is the last one, so a remembered index below it is still valid; otherwise
    // the first colouring is taken.
    box->setCurrentIndex(colouringBefore_ >= 0 && colouringBefore_ < entry ? colouringBefore_ : 0);
  }
  if (changed) emit ColourByChangeChanged(on);
}

// End clears active_ before it moves the box, so that move is not taken for the user's choice and
// the next comparison colours by change again.
void CompareView::OnColouringPicked(int index) {
  if (!active_) return;
  // The test for 0 or more keeps an empty pick of -1 from equalling the -1 that ChangeEntry
  // returns when the entry is missing.
  bool wanted = index >= 0 && index == ChangeEntry();
  if (wanted != colourByChange_) SetColourByChange(wanted);
}

QTreeWidgetItem* CompareView::ItemOf(size_t i) const {
  return i < items_.size() ? items_[i] : nullptr;
}

void CompareView::RemoveDecorations() {
  QTreeWidget* tree = window_->Tree;
  // Children first: a removed row may stand under another, which deletes it along with itself.
  for (auto it = removed_.rbegin(); it != removed_.rend(); ++it) delete *it;
  removed_.clear();
  items_.clear();
  // Fewer columns drop the added cells but leave the report's own items in place.
  tree->setColumnCount(ReportWindow::kColumns);
  QTableWidget* table = window_->Classes;
  // kClassBefore is the first added column, so its number is also the count of the table's own
  // columns, three.
  table->setColumnCount(kClassBefore);
}

// Does nothing when no comparison is active, so Ended is emitted once for each comparison.
void CompareView::End() {
  if (!active_) return;
  active_ = false;
  RemoveDecorations();
  before_ = SubtreeReport();
  comparison_ = ReportComparison();
  comparedOf_.clear();
  // With active_ now false this sends empty lists and so clears the change colours.
  ColourTreemap();
  if (int entry = ChangeEntry(); entry >= 0) {
    QComboBox* box = window_->Colouring;
    if (box->currentIndex() == entry) {
      // The selection leaves the entry before it is removed; otherwise the box would pick a
      // neighbour by itself.
      box->setCurrentIndex(colouringBefore_ >= 0 && colouringBefore_ < entry ? colouringBefore_ : 0);
    }
    box->removeItem(entry);
  }
  window_->setWindowTitle(BaseTitle(window_->windowTitle()));
  Bar->hide();
  // The class table as the report alone fills it: select the container again.
  int row = window_->SelectedRow();
  // Clearing the current item first makes selecting the same row a real change; without it the
  // tree would send no signal and the class table would stay as it is.
  window_->Tree->setCurrentItem(nullptr);
  if (row >= 0) window_->SelectRow(row);
  // Sent last, when Active() is false and the window shows the report alone.
  emit Ended();
}

}  // namespace qm
