// Filling the list of entry changes and its summary.
#include "ChangesView.h"

#include <QHeaderView>
#include <QLocale>
#include <QShortcut>
#include <QVBoxLayout>
#include <array>

#include "SafeText.h"

namespace qm {

namespace {

// Text from the directory passes SafeText before it is decoded. It is not escaped for markup,
// which suits the plain text label and the list's cells but would not do for rich text.
QString Shown(const std::string& text) {
  std::string safe = SafeText(text);
  return QString::fromUtf8(safe.data(), static_cast<qsizetype>(safe.size()));
}

}  // namespace

ChangesView::ChangesView(QWidget* parent) : QWidget(parent, Qt::Window) {
  // The view deletes itself when closed, so it must be made with new, and a pointer kept to it is
  // dead after that.
  setAttribute(Qt::WA_DeleteOnClose);
  resize(900, 480);
  Summary = new QLabel;
  Summary->setTextFormat(Qt::PlainText);
  Summary->setWordWrap(true);
  Summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  List = new QTreeWidget;
  List->setRootIsDecorated(false);
  // Lets Qt measure one row and use its height for the rest, which keeps a long list quick.
  List->setUniformRowHeights(true);
  List->setColumnCount(kColumns);
  List->setHeaderLabels({QStringLiteral("Change"), QStringLiteral("Entry"), QStringLiteral("Class"),
                         QStringLiteral("Name before"), QStringLiteral("Container before"),
                         QStringLiteral("Container now"), QStringLiteral("Incomplete")});
  List->setAccessibleName(QStringLiteral("Entries that changed"));
  List->setAccessibleDescription(
      QStringLiteral("Each entry added, removed, moved or renamed, with its containers"));
  List->setSortingEnabled(true);
  List->header()->setSectionResizeMode(QHeaderView::Interactive);
  Summary->setBuddy(List);
  // Esc closes it, as it does the report window when idle.
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
          &QWidget::close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Summary);
  layout->addWidget(List, 1);
}

void ChangesView::SetChanges(const QString& title, const EntryChanges& changes) {
  setWindowTitle(title);
  // Sorting stays off while the list is emptied and filled, so items are not put in order as they
  // arrive. Each way out of this method turns it on again.
  List->setSortingEnabled(false);
  List->clear();
  if (!changes.comparable) {
    Summary->setText(QStringLiteral("The entries cannot be compared: ") + Shown(changes.why));
    List->setSortingEnabled(true);
    return;
  }
  // One counter per kind, indexed by the enum's value, so the kinds must stay within 0 to 3; a
  // fifth kind needs a larger array.
  std::array<size_t, 4> kinds{};
  // Counts all the changes, including those past kMostRows, so the summary's numbers stay right
  // when the list is cut.
  for (const EntryChange& c : changes.changes) ++kinds[static_cast<size_t>(c.kind)];
  QLocale locale;
  auto count = [&](EntryChangeKind kind) {
    return locale.toString(static_cast<qulonglong>(kinds[static_cast<size_t>(kind)]));
  };
  QString text = changes.changes.empty()
                     ? QStringLiteral("No entry changed.")
                     : QStringLiteral("%1 entries added, %2 removed, %3 moved, %4 renamed.")
                           .arg(count(EntryChangeKind::kAdded), count(EntryChangeKind::kRemoved),
                                count(EntryChangeKind::kMoved), count(EntryChangeKind::kRenamed));
  if (!changes.beforeComplete || !changes.afterComplete) {
    text +=
        QStringLiteral(
            " Not every entry was kept on %1, so some changes may be missing or "
            "only seeming.")
            .arg(!changes.beforeComplete && !changes.afterComplete ? QStringLiteral("either side")
                 : !changes.beforeComplete ? QStringLiteral("the snapshot's side")
                                           : QStringLiteral("the report's side"));
  }
  // Exactly kMostRows changes still fit, so the note appears only from one more on.
  if (changes.changes.size() > kMostRows) {
    text += QStringLiteral(" The first %1 are listed.")
                .arg(locale.toString(static_cast<qulonglong>(kMostRows)));
  }
  Summary->setText(text);
  QList<QTreeWidgetItem*> items;
  // The cut is made in the order the changes came, before any sorting: the list holds the first
  // kMostRows of that order, not the first by name.
  for (size_t i = 0; i < changes.changes.size() && i < kMostRows; ++i) {
    const EntryChange& c = changes.changes[i];
    auto* item = new QTreeWidgetItem;
    item->setText(kChange, QString::fromLatin1(EntryChangeName(c.kind)));
    item->setText(kEntry, Shown(c.entry));
    item->setText(kClass, Shown(c.objectClass));
    // The earlier name is filled in only for entries that were renamed or moved; for added and
    // removed ones the cell stays blank.
    if (c.kind == EntryChangeKind::kRenamed || c.kind == EntryChangeKind::kMoved) {
      item->setText(kBefore, Shown(c.from));
    }
    item->setText(kFromContainer, Shown(c.fromContainer));
    item->setText(kToContainer, Shown(c.toContainer));
    item->setText(kIncomplete, Shown(c.incomplete));
    items << item;
  }
  // Added in one call rather than singly; the items have no parent until here, where the list
  // takes them over.
  List->addTopLevelItems(items);
  List->setSortingEnabled(true);
  // Each new set of changes starts sorted by entry, whatever column the user had chosen before.
  List->sortByColumn(kEntry, Qt::AscendingOrder);
  // Comes after the filling, since the widths are taken from the cells' contents.
  for (int c = 0; c < kColumns; ++c) List->resizeColumnToContents(c);
}

}  // namespace qm
