// The table of named counts beside the class table.
#include "CountsTable.h"

#include <QHeaderView>
#include <algorithm>
#include <QLocale>

namespace qm {

namespace {

// Shows how many objects below one container match each named count of a report. SetReport() keeps
// a pointer, not a copy, and shows or hides the table with its title; ShowRow() then fills the
// table from that report. The report must therefore stay alive until another one or null is set.
// SetReport() ends with no row shown, so a container's row has to be chosen after it.
QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CountsTable::CountsTable(QWidget* parent) : QTableWidget(0, kColumns, parent) {
  setHorizontalHeaderLabels(
      {QStringLiteral("Count"), QStringLiteral("Objects"), QStringLiteral("Status")});
  setAccessibleName(QStringLiteral("Named counts"));
  setAccessibleDescription(
      QStringLiteral("The objects below the selected container that match each named count's "
                     "filter"));
  verticalHeader()->hide();
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // Tab then leaves the table instead of stepping through its cells.
  setTabKeyNavigation(false);
  horizontalHeader()->setSectionResizeMode(kName, QHeaderView::ResizeToContents);
  horizontalHeader()->setSectionResizeMode(kMatches, QHeaderView::ResizeToContents);
  horizontalHeader()->setSectionResizeMode(kStatus, QHeaderView::Stretch);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  // Made without a parent, so whoever lays out the table has to place the title too.
  Title = new QLabel(QStringLiteral("Counts"));
  Title->setTextFormat(Qt::PlainText);  // a container's name is the server's text
  Title->setBuddy(this);
  hide();
  Title->hide();
}

void CountsTable::SetReport(const SubtreeReport* report) {
  report_ = report;
  bool shown = report_ != nullptr && !report_->counts.empty();
  // Room for a few counts without scrolling; more scroll.
  int rows = shown ? static_cast<int>(std::min<size_t>(report_->counts.size(), 4)) : 0;
  // With sections of 21 pixels, two counts reserve 42 below the header; four or more reserve 84.
  setMinimumHeight(horizontalHeader()->sizeHint().height() +
                   rows * verticalHeader()->defaultSectionSize() + 2 * frameWidth() + 2);
  setVisible(shown);
  Title->setVisible(shown);
  ShowRow(-1);
}

void CountsTable::ShowRow(int row) {
  // Cleared before the check, so a row out of range leaves an empty table under the plain title.
  setRowCount(0);
  Title->setText(QStringLiteral("Counts"));
  if (report_ == nullptr || row < 0 || static_cast<size_t>(row) >= report_->rows.size()) return;
  const ReportRow& r = report_->rows[static_cast<size_t>(row)];
  Title->setText(QStringLiteral("Counts in ") + Utf8(r.container));
  for (size_t c = 0; c < report_->counts.size(); ++c) {
    const ReportCount& count = report_->counts[c];
    int at = rowCount();
    insertRow(at);
    auto* name = new QTableWidgetItem(Utf8(count.name));
    name->setToolTip(Utf8(count.filter));
    setItem(at, kName, name);
    auto* number = new QTableWidgetItem;
    number->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QString status;
    if (count.failed) {
      // No number: a refused filter is not a count of 0.
      number->setText(QStringLiteral("\u2014"));
      // Assistive tools get these words in place of the dash.
      number->setData(Qt::AccessibleTextRole, QStringLiteral("not counted"));
      status = Utf8(count.status);
    } else {
      // subtreeByCount runs parallel to counts, so it needs an entry for each count that did not
      // fail.
      number->setText(QLocale().toString(static_cast<qulonglong>(r.subtreeByCount[c])));
      if (!CountCellComplete(*report_, r, c)) status = QStringLiteral("incomplete");
    }
    setItem(at, kMatches, number);
    auto* said = new QTableWidgetItem(status);
    // The tooltip gives the whole status where the column is too narrow for it.
    said->setToolTip(status);
    setItem(at, kStatus, said);
  }
}

}  // namespace qm
