// Writing a comparison in its formats.
#include "CompareFormats.h"

#include <algorithm>

#include "ReportFormats.h"
#include "SafeText.h"

namespace qm {

namespace {

// A rise gets an explicit plus: 5 becomes "+5", while 0 stays "0" and -3 stays "-3". This is for
// the text form alone. CSV and JSON write their differences with std::to_string, and JSON does not
// allow a number to start with a plus.
std::string Signed(int64_t n) {
  return n > 0 ? "+" + std::to_string(n) : std::to_string(n);
}

// Every CSV line, header or data, goes through here, so CsvField sees each field exactly once.
// Callers pass raw text and must not quote it themselves.
std::string Line(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += CsvField(fields[i]);
  }
  return out + '\n';
}

}  // namespace

// The "; " appears only when both parts are present, so a row that was merely added gives "added"
// and a row with nothing to say gives an empty string. All three forms of the comparison take
// their status from here.
std::string ComparedStatus(const ComparedRow& row) {
  if (row.incomplete.empty()) return row.status;
  return row.status.empty() ? row.incomplete : row.status + "; " + row.incomplete;
}

std::string ComparisonCsv(const ReportComparison& comparison) {
  // The header and the rows are built separately, so the order of names pushed here must stay the
  // order of values pushed for each row below. A column added to one needs the same place in the
  // other.
  std::vector<std::string> header{
      "container", "depth", "objects", "objects_in_subtree", "containers_in_subtree", "status"};
  for (const std::string& cls : comparison.classes) header.push_back("class:" + cls);
  for (const char* column : {"before:objects", "before:objects_in_subtree", "delta:objects",
                             "delta:objects_in_subtree"}) {
    header.push_back(column);
  }
  for (const std::string& cls : comparison.classes) header.push_back("delta:class:" + cls);
  std::string out = Line(header);
  for (const ComparedRow& row : comparison.rows) {
    std::vector<std::string> f{row.container,
                               std::to_string(row.depth),
                               std::to_string(row.objects.after),
                               std::to_string(row.objectsInSubtree.after),
                               std::to_string(row.containersInSubtree.after),
                               ComparedStatus(row)};
    // Each row's byClass must run parallel to comparison.classes, one pair per class in the same
    // order. A shorter list would shift every later value of the line under the wrong heading.
    for (const CountPair& c : row.byClass) f.push_back(std::to_string(c.after));
    f.push_back(std::to_string(row.objects.before));
    f.push_back(std::to_string(row.objectsInSubtree.before));
    f.push_back(std::to_string(row.objects.Delta()));
    f.push_back(std::to_string(row.objectsInSubtree.Delta()));
    for (const CountPair& c : row.byClass) f.push_back(std::to_string(c.Delta()));
    out += Line(f);
  }
  return out;
}

// The JSON is put together by hand: every string passes through JsonString, numbers are written
// bare, and a separator goes in front of each item except the first.
std::string ComparisonJson(const ReportComparison& comparison, const CompareSide& before,
                           const CompareSide& after) {
  // Each side ends with a comma and a line break, so another member must follow it; "classes" does
  // so after the second.
  auto side = [](const char* name, const CompareSide& s, bool complete) {
    std::string out = "  " + JsonString(name) + ": {\"snapshot\": ";
    // A count made now has id 0 and no snapshot behind it, which is written as null.
    out += s.id > 0 ? std::to_string(s.id) : "null";
    out += ", \"time\": " + std::to_string(s.time);
    out += std::string(", \"complete\": ") + (complete ? "true" : "false") + "},\n";
    return out;
  };
  std::string out = "{\n  \"container\": ";
  // The first row stands for the whole comparison; with no rows the name is an empty string.
  out += JsonString(comparison.rows.empty() ? "" : comparison.rows[0].container) + ",\n";
  out += side("before", before, comparison.beforeComplete);
  out += side("after", after, comparison.afterComplete);
  out += "  \"classes\": [";
  for (size_t i = 0; i < comparison.classes.size(); ++i) {
    out += (i > 0 ? ", " : "") + JsonString(comparison.classes[i]);
  }
  out += "],\n  \"containers\": [";
  for (size_t r = 0; r < comparison.rows.size(); ++r) {
    const ComparedRow& row = comparison.rows[r];
    out += r > 0 ? ",\n    {" : "\n    {";
    out += "\"container\": " + JsonString(row.container);
    out += ", \"depth\": " + std::to_string(row.depth);
    out += ", \"objects\": " + std::to_string(row.objects.after);
    out += ", \"objects_in_subtree\": " + std::to_string(row.objectsInSubtree.after);
    out += ", \"containers_in_subtree\": " + std::to_string(row.containersInSubtree.after);
    out += ", \"status\": " + JsonString(ComparedStatus(row));
    out += ", \"classes\": {";
    bool first = true;
    for (size_t c = 0; c < comparison.classes.size(); ++c) {
      // Classes with no objects are left out, so a reader must take a missing class as 0. The
      // comma hangs on `first` and not on `c`, because class 0 may itself be skipped: counts 0, 3
      // and 2 give two members with one comma.
      if (row.byClass[c].after == 0) continue;
      out += (first ? "" : ", ") + JsonString(comparison.classes[c]) + ": " +
             std::to_string(row.byClass[c].after);
      first = false;
    }
    out += "}, \"before\": {\"objects\": " + std::to_string(row.objects.before);
    out += ", \"objects_in_subtree\": " + std::to_string(row.objectsInSubtree.before);
    out += "}, \"delta\": {\"objects\": " + std::to_string(row.objects.Delta());
    out += ", \"objects_in_subtree\": " + std::to_string(row.objectsInSubtree.Delta());
    out += ", \"classes\": {";
    first = true;
    for (size_t c = 0; c < comparison.classes.size(); ++c) {
      // The same omission, but judged on the change. A class that went from 4 to 0 is absent from
      // "classes" above and appears here as -4.
      if (row.byClass[c].Delta() == 0) continue;
      out += (first ? "" : ", ") + JsonString(comparison.classes[c]) + ": " +
             std::to_string(row.byClass[c].Delta());
      first = false;
    }
    out += "}}}";
  }
  // With no rows the bracket closes at once and gives an empty array.
  out += comparison.rows.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

std::string ComparisonText(const ReportComparison& comparison) {
  // Both columns are aligned to the right, so their widths must be known before the first line is
  // written. The change is measured with its sign: "+12" takes three places.
  size_t width = 1, deltaWidth = 1;
  for (const ComparedRow& row : comparison.rows) {
    width = std::max(width, std::to_string(row.objectsInSubtree.after).size());
    deltaWidth = std::max(deltaWidth, Signed(row.objectsInSubtree.Delta()).size());
  }
  std::string out;
  for (const ComparedRow& row : comparison.rows) {
    std::string count = std::to_string(row.objectsInSubtree.after);
    std::string delta = Signed(row.objectsInSubtree.Delta());
    // The padding cannot go below zero, since the widths are the largest sizes of these same
    // strings. With widths 3 and 2, a count of 42 and a change of +5 give " 42 +5".
    out += std::string(width - count.size(), ' ') + count + " " +
           std::string(deltaWidth - delta.size(), ' ') + delta + "  ";
    // For a terminal: a name is the server's text, and must not steer it.
    out += std::string(2 * row.depth, ' ') + SafeText(row.name);
    std::string status = ComparedStatus(row);
    if (!status.empty()) out += "  [" + status + "]";
    out += '\n';
  }
  return out;
}

std::string ChangesCsv(const EntryChanges& changes) {
  std::string out = "change,entry,class,from,to,status\n";
  for (const EntryChange& c : changes.changes) {
    // The six fields follow the fixed header above: the change's kind is spelled out by
    // EntryChangeName, and `incomplete` fills the status column.
    out += Line({EntryChangeName(c.kind), c.entry, c.objectClass, c.from, c.to, c.incomplete});
  }
  return out;
}

}  // namespace qm
