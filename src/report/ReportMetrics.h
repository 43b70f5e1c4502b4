// The subtree report as monitoring reads it: the OpenMetrics text exposition, kept within what the
// older Prometheus text format also accepts, so that node_exporter's textfile collector and
// promtool read the same file. Every family is a gauge labelled with the tree and the container;
// a count that could not be read whole is left out rather than shown smaller, and a gauge per
// container and one for the report say whether it is whole. No Qt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "SubtreeReport.h"

namespace qm {

// What the report itself does not hold.
struct MetricsContext {
  std::string tree;              // as the configuration names it
  std::string container;         // the top's name for a report without rows (the count failed)
  double durationSeconds = 0;    // the count's run, login included
  int64_t timestampSeconds = 0;  // when it ended, unix seconds
};

// Families, each with HELP and TYPE:
//   quillmere_objects, quillmere_objects_in_subtree, quillmere_containers_in_subtree and
//   quillmere_class_objects_in_subtree (one series per class with objects there, label "class")
//   and quillmere_count_objects_in_subtree (one per named count, label "count", 0 included)
//   per container, present only when that count is whole;
//   quillmere_container_complete per container and quillmere_report_complete, 1 or 0;
//   quillmere_report_duration_seconds and quillmere_report_timestamp_seconds.
// Ends with "# EOF". A report without rows has the report's gauges alone, incomplete.
std::string ReportOpenMetrics(const SubtreeReport& report, const MetricsContext& context);

// A label value as the exposition writes it, without its quotes: backslash, double quote and
// line feed escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string MetricsLabelValue(std::string_view text);

}  // namespace qm
