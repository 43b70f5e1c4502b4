// The history chart: a container's objects in its subtree over time, one point per snapshot kept
// of it, drawn with Qt Charts. A point of a snapshot that was not counted whole is drawn hollow,
// off the line, and named so in the legend, and the table below the chart lists every point with
// its time, its total and what it lacks, so the figures can be read without the picture.
#pragma once

#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTableWidget>
#include <QWidget>
#include <vector>

#include "HistoryStore.h"

namespace qm {

class HistoryChart : public QWidget {
  Q_OBJECT
 public:
  // Table columns.
  enum Column { kTime, kObjects, kCompleteness, kId, kColumns };

  explicit HistoryChart(QWidget* parent = nullptr);
  // Shows the snapshots of `container` (in any order; drawn oldest first, by id).
  void SetSnapshots(const QString& container, std::vector<SnapshotSummary> snapshots);
  const std::vector<SnapshotSummary>& Snapshots() const { return snapshots_; }

  QChartView* View;
  QLineSeries* Line;                 // the complete snapshots, oldest first
  QScatterSeries* CompletePoints;    // filled markers
  QScatterSeries* IncompletePoints;  // hollow markers: incomplete or cancelled snapshots
  QTableWidget* Table;               // one row per snapshot, newest first

 private:
  std::vector<SnapshotSummary> snapshots_;  // oldest first
};

// What a snapshot lacks, as the chart's table and the snapshot picker say it: "complete", or why
// not.
QString Completeness(const SnapshotSummary& snapshot);
// A snapshot's time, local, to the second.
QString SnapshotTime(const SnapshotSummary& snapshot);

}  // namespace qm
