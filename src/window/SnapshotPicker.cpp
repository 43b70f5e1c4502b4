// The snapshot picker's rows and buttons.
#include "SnapshotPicker.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "HistoryChart.h"

namespace qm {

namespace {

// The role under which each row carries its snapshot's id, so that Chosen() need not parse
// displayed text.
constexpr int kIdRole = Qt::UserRole;

}  // namespace

SnapshotPicker::SnapshotPicker(const QString& container,
                               const std::vector<SnapshotSummary>& snapshots, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Compare with a snapshot"));
  resize(620, 360);
  auto* label = new QLabel(QStringLiteral("&Snapshots of %1, newest first:").arg(container));
  // Plain text keeps a container name that contains markup characters from being rendered as rich
  // text.
  label->setTextFormat(Qt::PlainText);
  List = new QTreeWidget;
  List->setRootIsDecorated(false);
  List->setUniformRowHeights(true);
  List->setColumnCount(kColumns);
  List->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Objects in subtree"),
                         QStringLiteral("Completeness"), QStringLiteral("Entries"),
                         QStringLiteral("Snapshot")});
  List->setAccessibleName(QStringLiteral("Snapshots of ") + container);
  List->header()->setSectionResizeMode(kCompleteness, QHeaderView::Stretch);
  label->setBuddy(List);
  // Rows keep the order of `snapshots` and nothing sorts them here, so the caller must pass them
  // newest first for the label to be true.
  for (const SnapshotSummary& s : snapshots) {
    auto* item = new QTreeWidgetItem(List);
    // The cast picks one QVariant constructor where int64_t is a long; Chosen() reads it back with
    // toLongLong().
    item->setData(0, kIdRole, static_cast<qlonglong>(s.id));
    item->setText(kTime, SnapshotTime(s));
    item->setText(kObjects, QLocale().toString(static_cast<qulonglong>(s.objectsInSubtree)));
    item->setTextAlignment(kObjects, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(kCompleteness, Completeness(s));
    // Whether "What changed" can follow entries from this one.
    item->setText(kEntries, !s.hasEntries       ? QStringLiteral("not kept")
                            : s.entriesComplete ? QStringLiteral("kept")
                                                : QStringLiteral("kept in part"));
    item->setText(kId, QString::number(s.id));
    item->setTextAlignment(kId, Qt::AlignRight | Qt::AlignVCenter);
  }
  // Measured only now because the widths come from the rows just added.
  for (int c : {kTime, kObjects}) List->resizeColumnToContents(c);
  if (List->topLevelItemCount() > 0) List->setCurrentItem(List->topLevelItem(0));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&Compare"));
  // With no snapshots there is also no row to activate, so the user can only cancel.
  buttons->button(QDialogButtonBox::Ok)->setEnabled(!snapshots.empty());
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(List, &QTreeWidget::itemActivated, this, &QDialog::accept);
  // Adding the widgets to this layout makes them children of the dialog, which then deletes them.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(List, 1);
  layout->addWidget(buttons);
  List->setFocus();
}

// Reads the current row whatever way the dialog ended: after Cancel it still returns an id, so
// check the dialog's result first. It returns 0 when no row is current, as with an empty list.
int64_t SnapshotPicker::Chosen() const {
  QTreeWidgetItem* item = List->currentItem();
  return item == nullptr ? 0 : item->data(0, kIdRole).toLongLong();
}

}  // namespace qm
