// The table of named counts beside the class table.
#include "CountsTable.h"

#include <QHeaderView>
#include <QLocale>

namespace qm {

namespace {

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
  setTabKeyNavigation(false);
  horizontalHeader()->setSectionResizeMode(kName, QHeaderView::ResizeToContents);
  horizontalHeader()->setSectionResizeMode(kMatches, QHeaderView::ResizeToContents);
  horizontalHeader()->setSectionResizeMode(kStatus, QHeaderView::Stretch);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  hide();
}

void CountsTable::SetReport(const SubtreeReport* report) {
  report_ = report;
  setVisible(report_ != nullptr && !report_->counts.empty());
  ShowRow(-1);
}

void CountsTable::ShowRow(int row) {
  setRowCount(0);
  if (report_ == nullptr || row < 0 || static_cast<size_t>(row) >= report_->rows.size()) return;
  const ReportRow& r = report_->rows[static_cast<size_t>(row)];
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
      number->setData(Qt::AccessibleTextRole, QStringLiteral("not counted"));
      status = Utf8(count.status);
    } else {
      number->setText(QLocale().toString(static_cast<qulonglong>(r.subtreeByCount[c])));
      if (!CountCellComplete(*report_, r, c)) status = QStringLiteral("incomplete");
    }
    setItem(at, kMatches, number);
    auto* said = new QTableWidgetItem(status);
    said->setToolTip(status);
    setItem(at, kStatus, said);
  }
}

}  // namespace qm
