// Writing the subtree report as OpenMetrics text. Families come one after the other, each whole,
// as both formats want; gauges only, with no UNIT line and no timestamps on samples (the textfile
// collector refuses those), so the same text is valid OpenMetrics and valid Prometheus text.
#include "ReportMetrics.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "SafeText.h"

namespace qm {

namespace {

using Value = std::optional<uint64_t>;

class Exposition {
 public:
  void Family(std::string_view name, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += " gauge\n";
  }
  // `labels` is already escaped: name="value" pairs joined by commas.
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_ += name;
    out_ += '{';
    out_ += labels;
    out_ += "} ";
    out_ += value;
    out_ += '\n';
  }
  std::string End() {
    out_ += "# EOF\n";
    return std::move(out_);
  }

 private:
  std::string out_;
};

std::string Label(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  out += MetricsLabelValue(value);
  out += '"';
  return out;
}

// A row's subtree counts are whole when nothing below it failed. After a stop too: the tally
// marks every container it had not finished, and so every row above one.
bool SubtreeWhole(const SubtreeReport&, const ReportRow& row) {
  return row.Complete();
}

// One value per container.
struct RowGauge {
  const char* name;
  const char* help;
  Value (*value)(const SubtreeReport&, const ReportRow&);
};

const RowGauge kRowGauges[] = {
    {"quillmere_objects", "Objects directly in the container; absent when not read whole.",
     [](const SubtreeReport&, const ReportRow& row) -> Value {
       return row.ownStatus == kOk ? Value(row.objects) : std::nullopt;
     }},
    {"quillmere_objects_in_subtree",
     "Objects at any depth below the container; absent when not read whole.",
     [](const SubtreeReport& report, const ReportRow& row) -> Value {
       return SubtreeWhole(report, row) ? Value(row.subtreeObjects) : std::nullopt;
     }},
    {"quillmere_containers_in_subtree",
     "Containers at any depth below the container; absent when not read whole.",
     [](const SubtreeReport& report, const ReportRow& row) -> Value {
       return SubtreeWhole(report, row) ? Value(row.subtreeContainers) : std::nullopt;
     }},
};

// Each text's label, "" for a text whose label an earlier one has already: names that differ
// only in bytes that are not UTF-8 read the same once those are replaced, and a series twice
// makes a collector refuse the whole file. Such a row's or key's own series are left out; the
// totals above it still count it.
std::vector<std::string> DistinctLabels(const std::string& prefix, const char* name,
                                        const std::vector<std::string>& texts) {
  std::vector<std::string> labels;
  labels.reserve(texts.size());
  std::unordered_set<std::string> seen;
  for (const std::string& text : texts) {
    std::string label = prefix + Label(name, text);
    labels.push_back(seen.insert(label).second ? label : std::string());
  }
  return labels;
}

// A family with a series per row and key (a class, ...), labelled `keyLabel`; a key without a
// value for a row has no series there.
void KeyedFamily(Exposition& out, const char* name, const char* help, const char* keyLabel,
                 const std::vector<std::string>& keys, const std::vector<std::string>& rowLabels,
                 const SubtreeReport& report,
                 const std::function<Value(const ReportRow&, size_t key)>& value) {
  std::vector<std::string> keyLabels = DistinctLabels(",", keyLabel, keys);
  out.Family(name, help);
  for (size_t r = 0; r < report.rows.size(); ++r) {
    if (rowLabels[r].empty()) continue;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keyLabels[k].empty()) continue;
      if (Value v = value(report.rows[r], k)) {
        out.Sample(name, rowLabels[r] + keyLabels[k], std::to_string(*v));
      }
    }
  }
}

}  // namespace

std::string MetricsLabelValue(std::string_view text) {
  std::string valid = ValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ReportOpenMetrics(const SubtreeReport& report, const MetricsContext& context) {
  const std::string tree = Label("tree", context.tree);
  std::vector<std::string> containers;
  containers.reserve(report.rows.size());
  for (const ReportRow& row : report.rows) containers.push_back(row.container);
  const std::vector<std::string> rowLabels = DistinctLabels(tree + ",", "container", containers);

  Exposition out;
  for (const RowGauge& gauge : kRowGauges) {
    out.Family(gauge.name, gauge.help);
    for (size_t r = 0; r < report.rows.size(); ++r) {
      if (rowLabels[r].empty()) continue;
      if (Value v = gauge.value(report, report.rows[r])) {
        out.Sample(gauge.name, rowLabels[r], std::to_string(*v));
      }
    }
  }
  KeyedFamily(out, "quillmere_class_objects_in_subtree",
              "Objects of the class at any depth below the container; absent when none or not "
              "read whole.",
              "class", report.classes, rowLabels, report, [&](const ReportRow& row, size_t k) {
                return SubtreeWhole(report, row) && row.subtreeByClass[k] > 0
                           ? Value(row.subtreeByClass[k])
                           : std::nullopt;
              });
  // A named count is a number even when 0; it has none where its column failed or a container
  // below was not read whole.
  std::vector<std::string> countNames;
  for (const ReportCount& count : report.counts) countNames.push_back(count.name);
  KeyedFamily(out, "quillmere_count_objects_in_subtree",
              "Objects that match the named count's filter at any depth below the container; "
              "absent when not counted whole.",
              "count", countNames, rowLabels, report, [&](const ReportRow& row, size_t k) {
                return CountCellComplete(report, row, k) ? Value(row.subtreeByCount[k])
                                                         : std::nullopt;
              });
  out.Family("quillmere_container_complete",
             "1 when the container and everything below it were read whole, else 0.");
  for (size_t r = 0; r < report.rows.size(); ++r) {
    if (rowLabels[r].empty()) continue;
    out.Sample("quillmere_container_complete", rowLabels[r],
               SubtreeWhole(report, report.rows[r]) ? "1" : "0");
  }

  // The report as a whole, under its top container.
  const std::string top =
      report.rows.empty() ? tree + "," + Label("container", context.container) : rowLabels[0];
  out.Family(
      "quillmere_report_complete",
      "1 when the report is whole, else 0 (a part not read, a limit, a stop, a named count not "
      "counted whole).");
  out.Sample("quillmere_report_complete", top, report.Complete() && !report.cancelled ? "1" : "0");
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f",
                context.durationSeconds > 0 ? context.durationSeconds : 0.0);
  out.Family("quillmere_report_duration_seconds", "How long the count took, login included.");
  out.Sample("quillmere_report_duration_seconds", top, seconds);
  out.Family("quillmere_report_timestamp_seconds", "When the count ended, in unix seconds.");
  out.Sample("quillmere_report_timestamp_seconds", top, std::to_string(context.timestampSeconds));
  return out.End();
}

}  // namespace qm
