// Writing the subtree report in its formats.
#include "ReportFormats.h"

#include <algorithm>
#include <cstdio>

#include "SafeText.h"

namespace qm {

namespace {

// The fields of one row as the table formats write them, header first.
std::vector<std::string> HeaderFields(const SubtreeReport& report) {
  std::vector<std::string> fields{"container",          "depth",  "objects", "objects_in_subtree",
                                  "containers_in_subtree", "status"};
  for (const std::string& cls : report.classes) fields.push_back("class:" + cls);
  for (const ReportCount& count : report.counts) fields.push_back("count:" + count.name);
  return fields;
}

// A row's status, with what its named counts' columns say when they failed: a count shows no
// number then, and its empty cell needs a reason beside it.
std::string RowStatus(const SubtreeReport& report, const ReportRow& row) {
  std::string status = row.status;
  for (const ReportCount& count : report.counts) {
    if (!count.failed) continue;
    if (!status.empty()) status += "; ";
    status += "count " + count.name + " " + count.status;
  }
  return status;
}

std::vector<std::string> RowFields(const SubtreeReport& report, const ReportRow& row) {
  std::vector<std::string> fields{row.container,
                                  std::to_string(row.depth),
                                  std::to_string(row.objects),
                                  std::to_string(row.subtreeObjects),
                                  std::to_string(row.subtreeContainers),
                                  RowStatus(report, row)};
  for (uint64_t count : row.subtreeByClass) fields.push_back(std::to_string(count));
  for (size_t c = 0; c < report.counts.size(); ++c) fields.push_back(CountCell(report, row, c));
  return fields;
}

template <typename Escape>
std::string Table(const SubtreeReport& report, char separator, Escape escape) {
  std::string out;
  auto line = [&](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += separator;
      out += escape(fields[i]);
    }
    out += '\n';
  };
  line(HeaderFields(report));
  for (const ReportRow& row : report.rows) line(RowFields(report, row));
  return out;
}

// A spreadsheet's paste splits at tabs and line breaks only, and takes a leading quote as the
// start of a quoted cell: such characters become blanks.
std::string TsvField(const std::string& text) {
  std::string out = text;
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; },
                  ' ');
  if (!out.empty() && out.front() == '"') out.front() = ' ';
  return out;
}

}  // namespace

// RFC 4180: a field with a separator, a quote or a line break is quoted, its quotes doubled.
std::string CsvField(const std::string& text) {
  // A plain name is returned unchanged, while a,b becomes "a,b" and a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string ReportCsv(const SubtreeReport& report) {
  return Table(report, ',', CsvField);
}

std::string ReportTsv(const SubtreeReport& report) {
  return Table(report, '\t', TsvField);
}

std::string ReportJson(const SubtreeReport& report) {
  std::string out = "{\n  \"container\": ";
  out += JsonString(report.rows.empty() ? "" : report.rows[0].container);
  out += ",\n  \"complete\": ";
  out += report.Complete() && !report.cancelled ? "true" : "false";
  out += ",\n  \"cancelled\": ";
  out += report.cancelled ? "true" : "false";
  // Whether only what changed since a base was read; when a re-count fell back, why.
  out += ",\n  \"method\": ";
  out += report.incremental ? "\"incremental\"" : "\"full\"";
  if (!report.incremental && !report.fullReason.empty()) {
    out += ",\n  \"reason\": " + JsonString(report.fullReason);
  }
  out += ",\n  \"classes\": [";
  for (size_t i = 0; i < report.classes.size(); ++i) {
    out += (i > 0 ? ", " : "") + JsonString(report.classes[i]);
  }
  out += "],\n  \"counts\": [";
  for (size_t c = 0; c < report.counts.size(); ++c) {
    const ReportCount& count = report.counts[c];
    out += (c > 0 ? ", " : "") + std::string("{\"name\": ") + JsonString(count.name) +
           ", \"filter\": " + JsonString(count.filter) +
           ", \"complete\": " + (count.failed ? "false" : "true") +
           ", \"status\": " + JsonString(count.status) + "}";
  }
  out += "],\n  \"containers\": [";
  for (size_t r = 0; r < report.rows.size(); ++r) {
    const ReportRow& row = report.rows[r];
    out += r > 0 ? ",\n    {" : "\n    {";
    out += "\"container\": " + JsonString(row.container);
    out += ", \"depth\": " + std::to_string(row.depth);
    out += ", \"objects\": " + std::to_string(row.objects);
    out += ", \"objects_in_subtree\": " + std::to_string(row.subtreeObjects);
    out += ", \"containers_in_subtree\": " + std::to_string(row.subtreeContainers);
    out += ", \"status\": " + JsonString(RowStatus(report, row));
    out += ", \"classes\": {";
    bool first = true;
    for (size_t c = 0; c < report.classes.size(); ++c) {
      if (row.subtreeByClass[c] == 0) continue;
      out += (first ? "" : ", ") + JsonString(report.classes[c]) + ": " +
             std::to_string(row.subtreeByClass[c]);
      first = false;
    }
    out += "}";
    if (!report.counts.empty()) {
      // A count that could not be counted is null, never 0; one short of the truth says so.
      out += ", \"counts\": {";
      for (size_t c = 0; c < report.counts.size(); ++c) {
        std::string cell = CountCell(report, row, c);
        out += (c > 0 ? ", " : "") + JsonString(report.counts[c].name) + ": " +
               (cell.empty() ? "null" : cell);
      }
      out += "}, \"counts_complete\": {";
      for (size_t c = 0; c < report.counts.size(); ++c) {
        out += (c > 0 ? ", " : "") + JsonString(report.counts[c].name) + ": " +
               (CountCellComplete(report, row, c) ? "true" : "false");
      }
      out += "}";
    }
    out += "}";
  }
  out += report.rows.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

std::string ReportText(const SubtreeReport& report) {
  size_t width = 1;
  for (const ReportRow& row : report.rows) {
    width = std::max(width, std::to_string(row.subtreeObjects).size());
  }
  std::string out;
  for (const ReportRow& row : report.rows) {
    std::string count = std::to_string(row.subtreeObjects);
    out += std::string(width - count.size(), ' ') + count + "  ";
    // For a terminal: a name is the server's text, and must not steer it.
    out += std::string(2 * row.depth, ' ') + SafeText(row.name);
    if (!row.status.empty()) out += "  [" + row.status + "]";
    out += '\n';
  }
  // The named counts of the top, each with whether it is whole.
  for (size_t c = 0; c < report.counts.size() && !report.rows.empty(); ++c) {
    const ReportCount& count = report.counts[c];
    out += "count " + SafeText(count.name) + ": ";
    if (count.failed) {
      out += count.status;
    } else {
      out += CountCell(report, report.rows[0], c);
      if (!CountCellComplete(report, report.rows[0], c)) out += " (incomplete)";
    }
    out += '\n';
  }
  if (report.cancelled) out += "(partial: cancelled)\n";
  return out;
}

}  // namespace qm
