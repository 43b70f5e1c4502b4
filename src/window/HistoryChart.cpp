// Drawing the history chart and filling its table.
#include "HistoryChart.h"

#include <QDateTime>
#include <QDateTimeAxis>
#include <QHeaderView>
#include <QLegendMarker>
#include <QLocale>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>

#include "SafeText.h"

namespace qm {

namespace {

QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool Whole(const SnapshotSummary& s) {
  return s.complete && !s.cancelled;
}

}  // namespace

QString Completeness(const SnapshotSummary& s) {
  if (s.cancelled) return QStringLiteral("partial: cancelled");
  if (!s.complete) {
    return s.status.empty() ? QStringLiteral("incomplete")
                            : QStringLiteral("incomplete: ") + Utf8(SafeText(s.status));
  }
  return QStringLiteral("complete");
}

QString SnapshotTime(const SnapshotSummary& s) {
  return QDateTime::fromSecsSinceEpoch(s.info.time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

HistoryChart::HistoryChart(QWidget* parent) : QWidget(parent, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose);
  resize(760, 560);

  // The line joins complete snapshots only: through a partial total it would show a drop that
  // did not happen.
  Line = new QLineSeries;
  Line->setName(QStringLiteral("Objects in subtree"));
  CompletePoints = new QScatterSeries;
  CompletePoints->setName(QStringLiteral("Complete snapshot"));
  CompletePoints->setMarkerShape(QScatterSeries::MarkerShapeCircle);
  CompletePoints->setMarkerSize(10);
  CompletePoints->setColor(QColor(40, 90, 170));
  CompletePoints->setBorderColor(QColor(40, 90, 170));
  IncompletePoints = new QScatterSeries;
  IncompletePoints->setName(QStringLiteral("Incomplete snapshot (a part not counted)"));
  IncompletePoints->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
  IncompletePoints->setMarkerSize(12);
  // Hollow: the outline says where it is, the empty inside that the total lacks something.
  IncompletePoints->setBrush(Qt::white);
  IncompletePoints->setPen(QPen(QColor(200, 60, 30), 2.5));

  auto* chart = new QChart;
  chart->addSeries(Line);
  chart->addSeries(CompletePoints);
  chart->addSeries(IncompletePoints);
  auto* time = new QDateTimeAxis;
  time->setFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
  time->setTitleText(QStringLiteral("Time"));
  auto* objects = new QValueAxis;
  objects->setLabelFormat(QStringLiteral("%d"));
  objects->setTitleText(QStringLiteral("Objects in subtree"));
  chart->addAxis(time, Qt::AlignBottom);
  chart->addAxis(objects, Qt::AlignLeft);
  for (QAbstractSeries* series : chart->series()) {
    series->attachAxis(time);
    series->attachAxis(objects);
  }
  chart->legend()->setAlignment(Qt::AlignBottom);
  View = new QChartView(chart);
  View->setRenderHint(QPainter::Antialiasing);
  View->setFocusPolicy(Qt::StrongFocus);
  View->setMinimumHeight(300);

  Table = new QTableWidget(0, kColumns);
  Table->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("Objects in subtree"),
                                    QStringLiteral("Completeness"), QStringLiteral("Snapshot")});
  Table->setAccessibleName(QStringLiteral("Snapshots in the chart"));
  Table->verticalHeader()->hide();
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setWordWrap(false);
  Table->horizontalHeader()->setSectionResizeMode(kCompleteness, QHeaderView::Stretch);

  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(View);
  split->addWidget(Table);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 1);
  split->setSizes({380, 160});
  // Esc closes it, as it does the report window when idle.
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
          &QWidget::close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(split);
}

void HistoryChart::SetSnapshots(const QString& container, std::vector<SnapshotSummary> snapshots) {
  std::sort(snapshots.begin(), snapshots.end(),
            [](const SnapshotSummary& a, const SnapshotSummary& b) { return a.id < b.id; });
  snapshots_ = std::move(snapshots);
  setWindowTitle(QStringLiteral("History of ") + container);

  QList<QPointF> whole, partial;
  Table->setRowCount(0);
  int incomplete = 0;
  for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it) {
    int at = Table->rowCount();
    Table->insertRow(at);
    auto* when = new QTableWidgetItem(SnapshotTime(*it));
    auto* total =
        new QTableWidgetItem(QLocale().toString(static_cast<qulonglong>(it->objectsInSubtree)));
    total->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* id = new QTableWidgetItem(QString::number(it->id));
    id->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Table->setItem(at, kTime, when);
    Table->setItem(at, kObjects, total);
    auto* completeness = new QTableWidgetItem(Completeness(*it));
    completeness->setToolTip(completeness->text());
    Table->setItem(at, kCompleteness, completeness);
    Table->setItem(at, kId, id);
  }
  for (const SnapshotSummary& s : snapshots_) {
    QPointF point(static_cast<double>(s.info.time) * 1000.0,
                  static_cast<double>(s.objectsInSubtree));
    if (Whole(s)) {
      whole << point;
    } else {
      partial << point;
      ++incomplete;
    }
  }
  Table->resizeColumnToContents(kTime);
  Table->resizeColumnToContents(kObjects);
  Line->replace(whole);
  CompletePoints->replace(whole);
  IncompletePoints->replace(partial);
  // A series with no point still stands in the legend, which would promise what is not there.
  for (QLegendMarker* marker : View->chart()->legend()->markers(IncompletePoints)) {
    marker->setVisible(!partial.isEmpty());
  }

  auto* time = qobject_cast<QDateTimeAxis*>(View->chart()->axes(Qt::Horizontal).value(0));
  auto* objects = qobject_cast<QValueAxis*>(View->chart()->axes(Qt::Vertical).value(0));
  if (!snapshots_.empty()) {
    int64_t first = snapshots_.front().info.time, last = first;
    double most = 0;
    for (const SnapshotSummary& s : snapshots_) {
      first = std::min(first, s.info.time);
      last = std::max(last, s.info.time);
      most = std::max(most, static_cast<double>(s.objectsInSubtree));
    }
    // A margin on each side, so the first and last points are not cut by the frame.
    int64_t margin = std::max<int64_t>((last - first) / 20, 60);
    time->setRange(QDateTime::fromSecsSinceEpoch(first - margin),
                   QDateTime::fromSecsSinceEpoch(last + margin));
    // Labels as fine as the span needs: counts minutes apart differ only in their seconds.
    int64_t span = last - first + 2 * margin;
    time->setFormat(span < 2 * 3600    ? QStringLiteral("HH:mm:ss")
                    : span < 3 * 86400 ? QStringLiteral("MM-dd HH:mm")
                                       : QStringLiteral("yyyy-MM-dd"));
    objects->setRange(0, std::max(most * 1.1, 10.0));
    objects->applyNiceNumbers();
  }

  QString description =
      snapshots_.empty()
          ? QStringLiteral("No snapshots of %1 are kept yet.").arg(container)
          : QStringLiteral("%1 snapshots of %2 from %3 to %4; the newest counts %5 objects%6.")
                .arg(snapshots_.size())
                .arg(
                    container, SnapshotTime(snapshots_.front()), SnapshotTime(snapshots_.back()),
                    QLocale().toString(static_cast<qulonglong>(snapshots_.back().objectsInSubtree)),
                    incomplete == 0
                        ? QString()
                        : QStringLiteral("; %1 incomplete, drawn hollow").arg(incomplete));
  View->chart()->setTitle(QStringLiteral("Objects in the subtree of ") + container);
  View->setAccessibleName(QStringLiteral("Chart of the objects in the subtree of ") + container);
  View->setAccessibleDescription(description);
  View->setToolTip(description);
}

}  // namespace qm
