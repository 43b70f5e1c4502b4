// The subtree report as OpenMetrics, and reports written to a file in one step. The writer over
// hand-made reports (names a hostile server could send, parts not read, a stop), read back by a
// strict reader of its own and by two independent ones: promtool, which reads the Prometheus text
// format, and the Python client's OpenMetrics parser. quillmere-count's exposition against its own
// CSV on an LDIF tree and on slapd, a private node exporter serving the files, and --output
// leaving the old file whole whatever goes wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NodeExporter.h"
#include "ReportFormats.h"
#include "ReportMetrics.h"
#include "SafeText.h"
#include "Slapd.h"
#include "SubtreeReport.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

using Labels = std::map<std::string, std::string>;
constexpr auto kHang = std::chrono::seconds(120);

struct Sample {
  std::string family;
  Labels labels;
  double value = 0;
  std::string text;  // the value as written
};

// What a reader takes from an exposition. `error` names the first line it could not take.
struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family: type
  std::map<std::string, std::string> helps;
  std::string error;

  const Sample* Find(const std::string& family, const Labels& labels) const {
    for (const Sample& s : samples) {
      if (s.family == family && s.labels == labels) return &s;
    }
    return nullptr;
  }
  size_t Count(const std::string& family) const {
    size_t n = 0;
    for (const Sample& s : samples) n += s.family == family ? 1 : 0;
    return n;
  }
};

// Reads `key="value",...}` from `line` at `at`, undoing the three escapes the formats have.
bool ReadLabels(const std::string& line, size_t& at, Labels& labels) {
  while (at < line.size() && line[at] != '}') {
    size_t eq = line.find('=', at);
    if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return false;
    std::string name = line.substr(at, eq - at);
    std::string value;
    size_t i = eq + 2;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\') {
        value += line[i];
        continue;
      }
      if (++i >= line.size()) return false;
      if (line[i] == '\\' || line[i] == '"') {
        value += line[i];
      } else if (line[i] == 'n') {
        value += '\n';
      } else {
        return false;
      }
    }
    if (i >= line.size() || labels.count(name)) return false;
    labels[name] = value;
    at = i + 1;
    if (at < line.size() && line[at] == ',') ++at;
  }
  return at < line.size();
}

// `strict`: what the writer promises (HELP then TYPE before a family's samples, each family
// whole and once, no series twice, "# EOF" last); otherwise any exposition, as a node exporter
// serves it.
Exposition Read(const std::string& text, bool strict) {
  Exposition e;
  std::set<std::string> seen, series;
  std::string current;
  size_t start = 0;
  bool ended = false;
  while (start < text.size() && e.error.empty()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      e.error = "no line feed at the end";
      break;
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (ended) {
      e.error = "text after # EOF: " + line;
    } else if (line == "# EOF") {
      ended = true;
    } else if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      size_t space = line.find(' ', 7);
      std::string family = line.substr(7, space - 7);
      std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (line[2] == 'H') {
        if (strict && (!seen.insert(family).second || rest.empty())) e.error = line;
        e.helps[family] = rest;
        current = family;
      } else {
        if (strict && (family != current || e.types.count(family))) e.error = line;
        e.types[family] = rest;
      }
    } else if (line.empty() || line[0] == '#') {
      if (strict) e.error = "a line the writer never writes: " + line;
    } else {
      Sample s;
      size_t brace = line.find_first_of("{ ");
      size_t at = brace + 1;
      bool labelled = brace != std::string::npos && line[brace] == '{';
      if (brace == std::string::npos ||
          (labelled &&
           (!ReadLabels(line, at, s.labels) || at + 1 >= line.size() || line[++at] != ' '))) {
        e.error = "a sample that does not read: " + line;
        break;
      }
      s.family = line.substr(0, brace);
      s.text = line.substr(labelled ? at + 1 : at);
      char* stop = nullptr;
      s.value = std::strtod(s.text.c_str(), &stop);
      if (stop == s.text.c_str() || *stop != '\0') e.error = "a value that does not read: " + line;
      if (strict && (s.family != current || e.types[current] != "gauge")) {
        e.error = "a sample outside its gauge family: " + line;
      }
      std::string key = s.family;
      for (const auto& [name, value] : s.labels) key += "\x1f" + name + "=" + value;
      if (!series.insert(key).second) e.error = "a series twice: " + line;
      e.samples.push_back(std::move(s));
    }
  }
  if (strict && e.error.empty() && !ended) e.error = "no # EOF at the end";
  return e;
}

// Prints each sample the Python client's OpenMetrics parser reads, as JSON.
constexpr const char* kOpenMetricsParser = R"(
import json, sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
with open(sys.argv[1], encoding="utf-8", newline="") as f:
    families = list(text_string_to_metric_families(f.read()))
print(json.dumps([[s.name, s.labels, s.value] for f in families for s in f.samples]))
)";

// Empty when promtool and the OpenMetrics parser both accept `text` and the parser reads the
// samples `ours` read; else what went wrong.
std::string ToolsDisagree(const std::string& text, const Exposition& ours) {
  TempDir dir;
  std::string file = dir.Write("report.prom", text);
  std::string problems;
  ProgramRun promtool =
      RunProgram({"/bin/sh", "-c", "exec promtool check metrics < " + ShellQuote(file)}, {}, kHang);
  if (promtool.exit != 0 || !promtool.out.empty() || !promtool.err.empty()) {
    problems += "promtool (exit " + std::to_string(promtool.exit) + "): " + promtool.out +
                promtool.err + "\n";
  }
  ProgramRun parser = RunProgram({"/usr/bin/python3", "-c", kOpenMetricsParser, file}, {}, kHang);
  if (parser.exit != 0) return problems + "OpenMetrics parser: " + parser.err;
  QJsonArray samples = QJsonDocument::fromJson(QByteArray::fromStdString(parser.out)).array();
  if (static_cast<size_t>(samples.size()) != ours.samples.size()) {
    problems += "OpenMetrics parser read " + std::to_string(samples.size()) + " samples, not " +
                std::to_string(ours.samples.size()) + "\n";
  }
  for (const QJsonValue& v : samples) {
    QJsonArray s = v.toArray();
    Labels labels;
    QJsonObject o = s[1].toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      labels[it.key().toStdString()] = it.value().toString().toStdString();
    }
    const Sample* mine = ours.Find(s[0].toString().toStdString(), labels);
    if (mine == nullptr || mine->value != s[2].toDouble()) {
      problems += "OpenMetrics parser read a sample we did not: " +
                  QJsonDocument(s).toJson(QJsonDocument::Compact).toStdString() + "\n";
    }
  }
  return problems;
}

Labels Row(const std::string& tree, const std::string& container) {
  return {{"tree", ValidUtf8(tree)}, {"container", ValidUtf8(container)}};
}

Labels With(Labels labels, const std::string& name, const std::string& value) {
  labels[name] = ValidUtf8(value);
  return labels;
}

// o=T with containers whose names a hostile server could send, classes and a named count as odd;
// the named count "people" matches n entries of node n, 10 in all, the other none.
SubtreeTally HostileTally() {
  SubtreeTally tally;
  tally.AskCounts({{"people", "(objectClass=person)"}, {"say \"none\" \\\n", "(cn=none)"}});
  tally.AddNode(-1, "o=T");                           // 0
  tally.AddNode(0, "ou=say \"hi\" \\ there\\");       // 1
  tally.AddNode(1, "ou=line\nbreak\r\x1b[2J\\n");     // 2, below 1
  tally.AddNode(0, "ou=bad \xff\xc0 bytes");          // 3
  tally.AddNode(0, std::string("ou=nul\0here", 11));  // 4
  for (uint32_t n = 0; n < 5; ++n) {
    tally.Count(n, "device", n + 1);
    if (n % 2 == 0) tally.Count(n, "class \"odd\"\\\n", 1);
    if (n > 0) tally.Match(n, 0, n);
  }
  return tally;
}

// Every row's gauges against the report they came from, where a case says the count is whole;
// absent where it says it is not.
void CheckAgainstReport(const Exposition& e, const SubtreeReport& report, const std::string& tree,
                        const std::vector<bool>& whole, const std::vector<bool>& ownRead,
                        const std::vector<bool>& countFailed) {
  ASSERT_EQ(whole.size(), report.rows.size());
  ASSERT_EQ(countFailed.size(), report.counts.size());
  size_t wholeRows = 0, readRows = 0, classSeries = 0, countSeries = 0;
  for (size_t r = 0; r < report.rows.size(); ++r) {
    const ReportRow& row = report.rows[r];
    SCOPED_TRACE(row.container);
    Labels labels = Row(tree, row.container);
    const Sample* objects = e.Find("quillmere_objects", labels);
    ASSERT_EQ(objects != nullptr, static_cast<bool>(ownRead[r]));
    if (objects != nullptr) {
      EXPECT_EQ(objects->text, std::to_string(row.objects));
      ++readRows;
    }
    const Sample* complete = e.Find("quillmere_container_complete", labels);
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->text, whole[r] ? "1" : "0");
    const Sample* subtree = e.Find("quillmere_objects_in_subtree", labels);
    const Sample* containers = e.Find("quillmere_containers_in_subtree", labels);
    ASSERT_EQ(subtree != nullptr, static_cast<bool>(whole[r]));
    ASSERT_EQ(containers != nullptr, static_cast<bool>(whole[r]));
    for (size_t c = 0; c < report.classes.size(); ++c) {
      const Sample* cls =
          e.Find("quillmere_class_objects_in_subtree", With(labels, "class", report.classes[c]));
      bool present = whole[r] && row.subtreeByClass[c] > 0;
      ASSERT_EQ(cls != nullptr, present) << report.classes[c];
      if (cls != nullptr) {
        EXPECT_EQ(cls->text, std::to_string(row.subtreeByClass[c]));
        ++classSeries;
      }
    }
    for (size_t c = 0; c < report.counts.size(); ++c) {
      const Sample* count = e.Find("quillmere_count_objects_in_subtree",
                                   With(labels, "count", report.counts[c].name));
      ASSERT_EQ(count != nullptr, whole[r] && !countFailed[c]) << report.counts[c].name;
      if (count != nullptr) {
        EXPECT_EQ(count->text, std::to_string(row.subtreeByCount[c]));
        ++countSeries;
      }
    }
    if (!whole[r]) continue;
    ++wholeRows;
    EXPECT_EQ(subtree->text, std::to_string(row.subtreeObjects));
    EXPECT_EQ(containers->text, std::to_string(row.subtreeContainers));
  }
  // Nothing else in those families: no series of a name that is not the report's.
  EXPECT_EQ(e.Count("quillmere_objects"), readRows);
  EXPECT_EQ(e.Count("quillmere_objects_in_subtree"), wholeRows);
  EXPECT_EQ(e.Count("quillmere_containers_in_subtree"), wholeRows);
  EXPECT_EQ(e.Count("quillmere_class_objects_in_subtree"), classSeries);
  EXPECT_EQ(e.Count("quillmere_count_objects_in_subtree"), countSeries);
  EXPECT_EQ(e.Count("quillmere_container_complete"), report.rows.size());
}

const char* const kFamilies[] = {
    "quillmere_objects",
    "quillmere_objects_in_subtree",
    "quillmere_containers_in_subtree",
    "quillmere_class_objects_in_subtree",
    "quillmere_count_objects_in_subtree",
    "quillmere_container_complete",
    "quillmere_report_complete",
    "quillmere_report_duration_seconds",
    "quillmere_report_timestamp_seconds",
};

TEST(ReportMetrics, EveryCaseReadsBackAsTheReportAndToolsAcceptIt) {
  struct Case {
    const char* name;
    std::string tree;
    std::vector<std::pair<uint32_t, DirStatus>> failed;  // node, status
    bool cancelled;
    std::vector<bool> whole;    // per node 0..4
    std::vector<bool> ownRead;  // per node 0..4
    bool reportComplete;
    std::vector<uint32_t> failedCounts = {};  // named counts whose column the server refused
  };
  const Case cases[] = {
      {"hostile names, all read",
       "T",
       {},
       false,
       {true, true, true, true, true},
       {true, true, true, true, true},
       true},
      {"a hostile tree name",
       "tree \"x\"\\\n\xfe",
       {},
       false,
       {true, true, true, true, true},
       {true, true, true, true, true},
       true},
      {"a container below another not read whole",
       "T",
       {{2, kErrSizeLimit}},
       false,
       {false, false, false, true, true},
       {true, true, false, true, true},
       false},
      {"the top's own listing cut",
       "T",
       {{0, kErrTimeout}},
       false,
       {false, true, true, true, true},
       {false, true, true, true, true},
       false},
      {"a stop before two containers were finished",
       "T",
       {{3, kErrCancelled}, {4, kErrCancelled}},
       true,
       {false, true, true, false, false},
       {true, true, true, false, false},
       false},
      {"a stop with every container finished",
       "T",
       {},
       true,
       {true, true, true, true, true},
       {true, true, true, true, true},
       false},
      {"a named count's filter refused",
       "T",
       {},
       false,
       {true, true, true, true, true},
       {true, true, true, true, true},
       false,
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubtreeTally tally = HostileTally();
    for (const auto& [node, status] : c.failed) tally.Incomplete(node, status);
    std::vector<bool> countFailed(2);
    for (uint32_t count : c.failedCounts) {
      tally.CountIncomplete(count, kErrServer, "no such filter");
      countFailed[count] = true;
    }
    SubtreeReport report = BuildReport(tally, c.cancelled);
    ASSERT_EQ(report.rows.size(), 5u);
    // Rows come depth first and by name; the case's nodes by their tally order.
    std::vector<bool> whole(5), ownRead(5);
    for (size_t r = 0; r < 5; ++r) {
      for (uint32_t n = 0; n < 5; ++n) {
        if (report.rows[r].name == tally.nodes[n].name) {
          whole[r] = c.whole[n];
          ownRead[r] = c.ownRead[n];
        }
      }
    }
    MetricsContext context{c.tree, "", 1.25, 1799000000};
    std::string text = ReportOpenMetrics(report, context);
    Exposition e = Read(text, true);
    ASSERT_EQ(e.error, "") << text;
    for (const char* family : kFamilies) {
      EXPECT_EQ(e.types[family], "gauge") << family;
      EXPECT_FALSE(e.helps[family].empty()) << family;
    }
    EXPECT_EQ(e.types.size(), std::size(kFamilies));
    CheckAgainstReport(e, report, c.tree, whole, ownRead, countFailed);
    Labels top = Row(c.tree, "o=T");
    if (whole[0] && !countFailed[0]) {
      const Sample* people =
          e.Find("quillmere_count_objects_in_subtree", With(top, "count", "people"));
      ASSERT_NE(people, nullptr);
      EXPECT_EQ(people->text, "10");
    }
    if (whole[0] && !countFailed[1]) {
      const Sample* none =
          e.Find("quillmere_count_objects_in_subtree", With(top, "count", report.counts[1].name));
      ASSERT_NE(none, nullptr);  // a count of 0 is a number
      EXPECT_EQ(none->text, "0");
    }
    const Sample* complete = e.Find("quillmere_report_complete", top);
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->text, c.reportComplete ? "1" : "0");
    const Sample* duration = e.Find("quillmere_report_duration_seconds", top);
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ(duration->value, 1.25);
    const Sample* time = e.Find("quillmere_report_timestamp_seconds", top);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->text, "1799000000");
    EXPECT_EQ(ToolsDisagree(text, e), "") << text;
  }
}

// A count that failed as a whole has no rows: the report's gauges alone say so, under the
// container that was asked for, and the families of counts stay, empty.
TEST(ReportMetrics, AReportWithoutRowsSaysItFailed) {
  std::string text = ReportOpenMetrics(SubtreeReport(), {"T", "ou=Gone.o=T", 3.5, 1799000000});
  Exposition e = Read(text, true);
  ASSERT_EQ(e.error, "") << text;
  EXPECT_EQ(e.types.size(), std::size(kFamilies));
  ASSERT_EQ(e.samples.size(), 3u) << text;
  Labels top = Row("T", "ou=Gone.o=T");
  ASSERT_NE(e.Find("quillmere_report_complete", top), nullptr) << text;
  EXPECT_EQ(e.Find("quillmere_report_complete", top)->text, "0");
  ASSERT_NE(e.Find("quillmere_report_timestamp_seconds", top), nullptr);
  EXPECT_EQ(e.Find("quillmere_report_timestamp_seconds", top)->text, "1799000000");
  EXPECT_EQ(ToolsDisagree(text, e), "") << text;
}

// Two names a server sent that differ only in bytes that are not UTF-8 read the same once made
// valid: the second has no series of its own (one series twice would make a collector refuse the
// whole file), and the totals above still count it. Classes likewise.
TEST(ReportMetrics, NamesThatReadTheSameOnceMadeValidGiveOneSeries) {
  SubtreeTally tally;
  tally.AddNode(-1, "o=T");
  tally.AddNode(0, "ou=a\xff");
  tally.AddNode(0, "ou=a\xfe");
  tally.Count(1, "c\xff", 1);
  tally.Count(2, "c\xfe", 2);
  SubtreeReport report = BuildReport(tally, false);
  ASSERT_EQ(report.rows.size(), 3u);
  std::string text = ReportOpenMetrics(report, {"T", "", 1, 1});
  Exposition e = Read(text, true);
  ASSERT_EQ(e.error, "") << text;
  EXPECT_EQ(e.Count("quillmere_container_complete"), 2u);
  EXPECT_EQ(e.Count("quillmere_objects"), 2u);
  const Sample* top = e.Find("quillmere_objects_in_subtree", Row("T", "o=T"));
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->text, "3");
  const Sample* first = e.Find("quillmere_objects", Row("T", report.rows[1].container));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, std::to_string(report.rows[1].objects));
  EXPECT_EQ(e.Count("quillmere_class_objects_in_subtree"), 2u);  // the first class, top and row
  EXPECT_EQ(ToolsDisagree(text, e), "") << text;
}

// The label values as the file holds them: only backslash, quote and line feed escaped, so the
// reader's undoing is checked against the bytes too.
TEST(ReportMetrics, EscapesLabelValuesAsTheFormatSays) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "ou=Sales.o=Acme", "ou=Sales.o=Acme"},
      {"quotes and backslashes", "ou=say \"hi\" \\5C", "ou=say \\\"hi\\\" \\\\5C"},
      {"a line feed, and a carriage return kept", "a\nb\rc", "a\\nb\rc"},
      {"an escape sequence's text is no escape", "\\n", "\\\\n"},
      {"bytes that are not UTF-8",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(MetricsLabelValue(c.in), c.out) << c.name;
}

// --- quillmere-count

ProgramRun RunCount(const std::string& config, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv{QM_COUNT_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> all{{"QUILLMERE_CLIENT_CONFIG", config}};
  all.insert(all.end(), env.begin(), env.end());
  return RunProgram(argv, all, kHang);
}

// RFC 4180 records.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::string& field = records.back().back();
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\n') {
      records.emplace_back(1);
    } else {
      field += c;
    }
  }
  if (records.back().size() == 1 && records.back()[0].empty()) records.pop_back();
  return records;
}

// The exposition of a run against the CSV of another run of the same tree: every row's counts,
// by class too, and its status. Returns how many rows were incomplete.
size_t CheckAgainstCsv(const Exposition& e, const std::string& tree, const std::string& csvText) {
  std::vector<std::vector<std::string>> csv = ParseCsv(csvText);
  EXPECT_GT(csv.size(), 1u);
  if (csv.size() < 2) return 0;
  const std::vector<std::string>& header = csv[0];
  size_t incomplete = 0;
  for (size_t r = 1; r < csv.size(); ++r) {
    const std::vector<std::string>& row = csv[r];
    SCOPED_TRACE(row[0]);
    Labels labels = Row(tree, row[0]);
    bool whole = row[5].empty();
    incomplete += whole ? 0 : 1;
    const Sample* complete = e.Find("quillmere_container_complete", labels);
    EXPECT_EQ(complete == nullptr ? "none" : complete->text, whole ? "1" : "0");
    const Sample* subtree = e.Find("quillmere_objects_in_subtree", labels);
    EXPECT_EQ(subtree != nullptr, whole);
    if (!whole || subtree == nullptr) continue;
    const Sample* objects = e.Find("quillmere_objects", labels);
    const Sample* containers = e.Find("quillmere_containers_in_subtree", labels);
    EXPECT_EQ(objects == nullptr ? "none" : objects->text, row[2]);
    EXPECT_EQ(subtree->text, row[3]);
    EXPECT_EQ(containers == nullptr ? "none" : containers->text, row[4]);
    for (size_t c = 6; c < header.size(); ++c) {
      bool count = header[c].rfind("count:", 0) == 0;
      const Sample* cell = count ? e.Find("quillmere_count_objects_in_subtree",
                                          With(labels, "count", header[c].substr(6)))
                                 : e.Find("quillmere_class_objects_in_subtree",
                                          With(labels, "class", header[c].substr(6)));
      // A class without objects below has no series; a named count is a number, 0 included.
      EXPECT_EQ(cell == nullptr ? (count ? "none" : "0") : cell->text, row[c]) << header[c];
    }
  }
  EXPECT_EQ(e.Count("quillmere_container_complete"), csv.size() - 1);
  return incomplete;
}

// A generated tree with names that need escaping in a DN and a unit larger than a small size
// limit.
GeneratedTree MetricsTree() {
  GeneratedTree tree = GenerateTree(TreeShape::kRandom, 60, 11, "o=Rep");
  auto add = [&](const std::string& dn, const std::string& cls, const std::string& body) {
    tree.ldif += "dn: " + dn + "\nobjectClass: " + cls + "\n" + body + "\n";
    tree.dns.push_back(dn);
  };
  add("ou=Say \\22hi\\22 \\5C there,o=Rep", "organizationalUnit", "ou: Say \"hi\" \\ there\n");
  add("cn=pc1,ou=Say \\22hi\\22 \\5C there,o=Rep", "device", "cn: pc1\n");
  add("ou=Many,o=Rep", "organizationalUnit", "ou: Many\n");
  for (int i = 0; i < 25; ++i) {
    std::string cn = "m" + std::to_string(i);
    add("cn=" + cn + ",ou=Many,o=Rep", "device", "cn: " + cn + "\n");
  }
  return tree;
}

std::string TreeConfig(const TempDir& dir, const std::string& section) {
  return dir.Write("count.ini", "[tree REP]\n" + section +
                                    "\n[connection]\ntree = REP\n"
                                    "primary = yes\n");
}

std::string LdapSection(const std::string& url, const std::string& bindDn,
                        const std::string& passwordFile) {
  return "source = " + url + "\nbind_dn = " + bindDn + "\npassword_file = " + passwordFile +
         "\nallow_cleartext_password = yes\ntimeout = 10\n";
}

TEST(MetricsProgram, AnLdifTreesExpositionIsItsCsvAndToolsAcceptIt) {
  TempDir dir;
  dir.Write("rep.ldif", MetricsTree().ldif);
  std::string config = TreeConfig(dir, "source = rep.ldif\ndefault_context = o=Rep\n");
  ProgramRun csv = RunCount(config, {"--format", "csv"});
  ASSERT_EQ(csv.exit, 0) << csv.err;
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  // The tree and container left empty, as the snapshot service passes unset settings: the
  // primary tree's default context.
  ProgramRun metrics = RunCount(config, {"--format=openmetrics", "--tree=", "--", ""});
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(metrics.exit, 0) << metrics.err;
  EXPECT_EQ(metrics.err, "");
  Exposition e = Read(metrics.out, true);
  ASSERT_EQ(e.error, "") << metrics.out;
  EXPECT_EQ(CheckAgainstCsv(e, "REP", csv.out), 0u);
  Labels top = Row("REP", "o=Rep");
  ASSERT_NE(
      e.Find("quillmere_container_complete", Row("REP", "ou=Say \\22hi\\22 \\5C there.o=Rep")),
      nullptr);
  ASSERT_NE(e.Find("quillmere_report_complete", top), nullptr);
  EXPECT_EQ(e.Find("quillmere_report_complete", top)->text, "1");
  const Sample* time = e.Find("quillmere_report_timestamp_seconds", top);
  ASSERT_NE(time, nullptr);
  EXPECT_GE(time->value, static_cast<double>(before));
  EXPECT_LE(time->value, static_cast<double>(after));
  const Sample* duration = e.Find("quillmere_report_duration_seconds", top);
  ASSERT_NE(duration, nullptr);
  EXPECT_GE(duration->value, 0.0);
  EXPECT_LE(duration->value, metrics.seconds);
  EXPECT_EQ(ToolsDisagree(metrics.out, e), "") << metrics.out;
}

// slapd whole, with a named count the server evaluates, and slapd with a size limit that cuts
// one unit: both expositions pass the tools, and the cut one says which totals it lacks instead
// of showing them smaller.
TEST(MetricsProgram, SlapdsExpositionsPassTheToolsWholeAndCut) {
  GeneratedTree tree = MetricsTree();
  Slapd slapd({"o=Rep", tree.ldif});
  SlapdOptions limited{"o=Rep", tree.ldif};
  limited.sizeLimit = 20;
  limited.reader = true;
  Slapd small(limited);
  struct Case {
    const char* name;
    const Slapd& server;
    std::string bindDn;
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {"whole, with a named count",
       slapd,
       slapd.AdminDn(),
       {"--filter=devices=(objectClass=device)", "o=Rep"},
       0},
      {"a unit cut by a size limit", small, small.ReaderDn(), {"o=Rep"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string config =
        TreeConfig(dir, LdapSection(c.server.Url(), c.bindDn, c.server.PasswordFile()));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--format", "csv"});
    ProgramRun csv = RunCount(config, args);
    args[1] = "openmetrics";
    ProgramRun metrics = RunCount(config, args);
    ASSERT_EQ(csv.exit, c.exit) << csv.err;
    ASSERT_EQ(metrics.exit, c.exit) << metrics.err;
    Exposition e = Read(metrics.out, true);
    ASSERT_EQ(e.error, "") << metrics.out;
    size_t incomplete = CheckAgainstCsv(e, "REP", csv.out);
    const Sample* complete = e.Find("quillmere_report_complete", Row("REP", "o=Rep"));
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->text, c.exit == 0 ? "1" : "0");
    if (c.exit == 0) {
      ASSERT_NE(csv.out.find(",count:devices\n"), std::string::npos) << csv.out;
      EXPECT_GT(e.Count("quillmere_count_objects_in_subtree"), 0u);
    } else {
      EXPECT_GE(incomplete, 2u);  // ou=Many and the top, at least
      EXPECT_EQ(e.Find("quillmere_objects_in_subtree", Row("REP", "ou=Many.o=Rep")), nullptr);
      EXPECT_EQ(e.Find("quillmere_objects", Row("REP", "ou=Many.o=Rep")), nullptr);
    }
    EXPECT_EQ(ToolsDisagree(metrics.out, e), "") << metrics.out;
  }
}

// Files in a node exporter's textfile folder, served as the report has them: the count's file
// written with --output beside two written by the writer itself, one with hostile names and one
// of a stopped count. Every quillmere sample of the files is on the page, with its labels and
// value, and nothing else of that name.
TEST(MetricsProgram, ANodeExporterServesTheReportsGauges) {
  TempDir dir, textfiles;
  dir.Write("rep.ldif", MetricsTree().ldif);
  std::string config = TreeConfig(dir, "source = rep.ldif\ndefault_context = o=Rep\n");
  std::string counted = textfiles.Path() + "/quillmere.prom";
  ProgramRun run = RunCount(config, {"--format", "openmetrics", "--output", counted});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, "");
  SubtreeTally hostile = HostileTally();
  textfiles.Write("hostile.prom",
                  ReportOpenMetrics(BuildReport(hostile, false), {"HOSTILE \"t\"\n", "", 0.5, 1}));
  SubtreeTally stopped = HostileTally();
  stopped.Incomplete(0, kErrCancelled);
  for (uint32_t n = 1; n < 5; ++n) stopped.Incomplete(n, kErrCancelled);
  textfiles.Write("stopped.prom",
                  ReportOpenMetrics(BuildReport(stopped, true), {"STOPPED", "", 0.5, 1}));

  std::vector<Sample> expected;
  for (const char* file : {"quillmere.prom", "hostile.prom", "stopped.prom"}) {
    Exposition e = Read(ReadFileText(textfiles.Path() + "/" + file), true);
    ASSERT_EQ(e.error, "") << file;
    expected.insert(expected.end(), e.samples.begin(), e.samples.end());
  }
  ASSERT_GT(expected.size(), 100u);

  NodeExporter exporter(textfiles.Path());
  std::string page = exporter.Metrics();
  Exposition served = Read(page, false);
  ASSERT_EQ(served.error, "") << page;
  const Sample* scrapeError = served.Find("node_textfile_scrape_error", {});
  ASSERT_NE(scrapeError, nullptr) << page;
  EXPECT_EQ(scrapeError->value, 0) << ReadFileText(exporter.Log());
  size_t quillmere = 0;
  for (const Sample& s : served.samples) quillmere += s.family.rfind("quillmere_", 0) == 0;
  EXPECT_EQ(quillmere, expected.size());
  for (const Sample& want : expected) {
    const Sample* got = served.Find(want.family, want.labels);
    ASSERT_NE(got, nullptr) << want.family << " " << want.labels.at("container");
    EXPECT_EQ(got->value, want.value) << want.family << " " << want.labels.at("container");
  }
  for (const char* family : kFamilies) {
    EXPECT_EQ(served.types[family], "gauge") << family;
  }
}

// A count that fails (no such container, a server down) replaces the metrics file with one that
// says so, without counts, and exits as the failure says: a monitor does not go on reading the
// last report's numbers as today's.
TEST(MetricsProgram, ACountThatFailsSaysSoInTheMetrics) {
  TempDir dir;
  dir.Write("rep.ldif", MetricsTree().ldif);
  std::string memory = TreeConfig(dir, "source = rep.ldif\ndefault_context = o=Rep\n");
  TempDir downDir;
  std::string down = TreeConfig(
      downDir,
      "source = ldap://127.0.0.1:" + std::to_string(FreeLoopbackPort()) +
          "\nbind_dn = cn=admin,o=Rep\npassword_file = " + downDir.Write("pw", Slapd::kPassword) +
          "\nallow_cleartext_password = yes\ntimeout = 3\n");
  chmod((downDir.Path() + "/pw").c_str(), 0600);
  struct Case {
    const char* name;
    std::string config;
    std::string container;
    int exit;
  } cases[] = {
      {"no such container", memory, "ou=Nowhere.o=Rep", 5},
      {"a server that is down", down, "o=Rep", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::string file = out.Path() + "/quillmere.prom";
    ASSERT_EQ(RunCount(memory, {"--format", "openmetrics", "--output", file}).exit, 0);
    ProgramRun run = RunCount(c.config, {"--format", "openmetrics", "--output", file, c.container});
    EXPECT_EQ(run.exit, c.exit) << run.err;
    std::string text = ReadFileText(file);
    Exposition e = Read(text, true);
    ASSERT_EQ(e.error, "") << text;
    ASSERT_EQ(e.samples.size(), 3u) << text;
    const Sample* complete = e.Find("quillmere_report_complete", Row("REP", c.container));
    ASSERT_NE(complete, nullptr) << text;
    EXPECT_EQ(complete->text, "0");
    EXPECT_EQ(ToolsDisagree(text, e), "") << text;
  }
}

std::vector<std::string> FolderNames(const std::string& dir) {
  ProgramRun ls = RunProgram({"/bin/ls", "-A", dir}, {}, kHang);
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t end; (end = ls.out.find('\n', start)) != std::string::npos; start = end + 1) {
    names.push_back(ls.out.substr(start, end - start));
  }
  return names;
}

// --output writes what standard output would get, keeps the file's permissions, follows a link;
// and when the new file cannot be written whole, says so, exits 1 and leaves the old one as it
// was, with nothing beside it.
TEST(MetricsProgram, OutputReplacesTheFileInOneStepOrNotAtAll) {
  TempDir dir;
  dir.Write("rep.ldif", MetricsTree().ldif);
  std::string config = TreeConfig(dir, "source = rep.ldif\ndefault_context = o=Rep\n");
  ProgramRun csv = RunCount(config, {"--format", "csv"});
  ASSERT_EQ(csv.exit, 0);
  {
    SCOPED_TRACE("a file of its owner's alone, replaced through a link");
    TempDir out;
    std::string file = out.Write("report.csv", "old\n");
    chmod(file.c_str(), 0600);
    std::string link = out.Path() + "/latest.csv";
    ASSERT_EQ(symlink("report.csv", link.c_str()), 0);
    ProgramRun run = RunCount(config, {"--format", "csv", "--output", link});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFileText(file), csv.out);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FolderNames(out.Path()), (std::vector<std::string>{"latest.csv", "report.csv"}));
  }
  {
    SCOPED_TRACE("a new file, readable by all");
    TempDir out;
    std::string file = out.Path() + "/quillmere.prom";
    ProgramRun run = RunCount(config, {"--format", "openmetrics", "--output=" + file});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Read(ReadFileText(file), true).error, "");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }

  {
    SCOPED_TRACE("a report that cannot be written is saved all the same");
    TempDir out;
    std::string history = out.Path() + "/history.sqlite";
    ProgramRun run = RunCount(config, {"--save", "--output", out.Path() + "/none/report.txt"},
                              {{"QUILLMERE_HISTORY", history}});
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_NE(run.err.find("the report was not written"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("snapshot 1 saved"), std::string::npos) << run.err;
    ProgramRun list = RunCount(config, {"--history"}, {{"QUILLMERE_HISTORY", history}});
    EXPECT_EQ(list.exit, 0) << list.err;
    EXPECT_NE(list.out.find("\n1,"), std::string::npos) << list.out;
  }

  {
    SCOPED_TRACE("a comparison goes to the file too");
    TempDir out;
    std::vector<std::pair<std::string, std::string>> env{
        {"QUILLMERE_HISTORY", out.Path() + "/history.sqlite"}};
    ASSERT_EQ(RunCount(config, {"--save", "--format", "csv"}, env).exit, 0);
    ASSERT_EQ(RunCount(config, {"--save", "--format", "csv"}, env).exit, 0);
    ProgramRun printed = RunCount(config, {"--compare", "1", "--to", "2", "--format", "csv"}, env);
    ASSERT_EQ(printed.exit, 0) << printed.err;
    ASSERT_FALSE(printed.out.empty());
    std::string file = out.Path() + "/compare.csv";
    ProgramRun written =
        RunCount(config, {"--compare", "1", "--to", "2", "--format", "csv", "--output", file}, env);
    EXPECT_EQ(written.exit, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(ReadFileText(file), printed.out);
    ProgramRun metrics = RunCount(config, {"--compare", "1", "--format", "openmetrics"}, env);
    EXPECT_EQ(metrics.exit, 2) << metrics.err;
  }

  // Each failure runs in a shell that sets it up; the old file holds "old\n" before the run.
  // The read-only folder is a tmpfs mounted read-only in a mount namespace of the run's own, so
  // that root, which may write to any folder, meets the refusal too; the check of the old file
  // runs in that namespace.
  // $P is the program, $D the folder, $F the file; the configuration is in the environment.
  struct Case {
    const char* name;
    std::string script;
    std::string errHas;
    bool oldStays;  // an old file at all
  } cases[] = {
      {"a read-only folder",
       "unshare -m --map-root-user sh -c 'mount -t tmpfs tmpfs \"$D\" && printf \"old\\n\" > "
       "\"$F\" && mount -o remount,ro \"$D\" && { \"$P\" --format openmetrics --output \"$F\"; "
       "echo \"exit $?\" >&2; cat \"$F\"; ls -A \"$D\" >&2; }'",
       "Read-only file system", true},
      {"a write cut short by a file size limit",
       "printf 'old\\n' > \"$F\" && (trap '' XFSZ; ulimit -f 1; exec \"$P\" --format openmetrics "
       "--output \"$F\"); echo \"exit $?\" >&2; cat \"$F\"; ls -A \"$D\" >&2",
       "File too large", true},
      {"a folder that does not exist",
       "\"$P\" --format csv --output \"$D/none/quillmere.prom\"; echo \"exit $?\" >&2",
       "No such file or directory", false},
      {"a folder where the file should be",
       "mkdir \"$F\" && \"$P\" --output \"$F\"; echo \"exit $?\" >&2", "not a regular file", false},
      {"a pipe where the file should be",
       "mkfifo \"$F\" && \"$P\" --output \"$F\"; echo \"exit $?\" >&2", "not a regular file",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::string folder = out.Path() + "/metrics";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ProgramRun run = RunProgram({"/bin/sh", "-c", c.script},
                                {{"P", QM_COUNT_PROGRAM},
                                 {"D", folder},
                                 {"F", folder + "/quillmere.prom"},
                                 {"QUILLMERE_CLIENT_CONFIG", config}},
                                kHang);
    EXPECT_NE(run.err.find("exit 1\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the report was not written"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("quillmere.prom"), std::string::npos) << run.err;
    if (c.oldStays) {
      EXPECT_EQ(run.out, "old\n");
      // Nothing beside it: the temporary file went with the failure.
      EXPECT_NE(run.err.find("exit 1\nquillmere.prom\n"), std::string::npos) << run.err;
    } else {
      EXPECT_LE(FolderNames(folder).size(), 1u);  // what the case put there, if anything
    }
  }
}

// A reader that reads the file while runs replace it, again and again, with a long report and a
// short one in turn, only ever reads one of the two whole.
TEST(MetricsProgram, AReaderNeverSeesAPartOfTheFile) {
  TempDir dir;
  dir.Write("long.ldif", GenerateTree(TreeShape::kRandom, 400, 3, "o=Long").ldif);
  dir.Write("short.ldif", GenerateTree(TreeShape::kWide, 5, 4, "o=Short").ldif);
  std::string config =
      dir.Write("count.ini",
                "[tree LONG]\nsource = long.ldif\ndefault_context = o=Long\n"
                "[tree SHORT]\nsource = short.ldif\ndefault_context = o=Short\n"
                "[connection]\ntree = LONG\nprimary = yes\n[connection]\ntree = SHORT\n");
  std::string reports[2];
  for (int i = 0; i < 2; ++i) {
    ProgramRun run = RunCount(config, {"--format", "csv", "--tree", i == 0 ? "LONG" : "SHORT"});
    ASSERT_EQ(run.exit, 0) << run.err;
    reports[i] = run.out;
  }
  ASSERT_GT(reports[0].size(), 8 * reports[1].size());
  std::string file = dir.Path() + "/report.csv";
  ASSERT_EQ(RunCount(config, {"--format", "csv", "--tree", "SHORT", "--output", file}).exit, 0);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::string tornText;
  std::jthread reader([&] {
    while (!done.load()) {
      std::string text = ReadFileText(file);
      if (text != reports[0] && text != reports[1]) {
        if (torn.fetch_add(1) == 0) tornText = text;
      }
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    ProgramRun run = RunCount(
        config, {"--format", "csv", "--tree", i % 2 == 0 ? "LONG" : "SHORT", "--output", file});
    EXPECT_EQ(run.exit, 0) << run.err;
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << tornText.size() << " bytes read: " << tornText.substr(0, 200);
  EXPECT_GT(reads.load(), 40);
}

}  // namespace
}  // namespace qm::test
