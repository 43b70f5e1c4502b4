// The subtree report as text for files, pipes and the clipboard: CSV (a header row, one row per
// container in depth-first order), JSON, tab-separated values (for pasting into a spreadsheet)
// and an indented tree with counts, as disk-usage tools print one. Names are written as they are
// (UTF-8); no format loses a row's status. No Qt.
#pragma once

#include <string>

#include "SubtreeReport.h"

namespace qm {

// Columns: container, depth, objects, objects_in_subtree, containers_in_subtree, status, then
// class:NAME per class of the report (entries of that class at any depth below the row).
std::string ReportCsv(const SubtreeReport& report);
std::string ReportTsv(const SubtreeReport& report);
std::string ReportJson(const SubtreeReport& report);
std::string ReportText(const SubtreeReport& report);

// One field as the CSV writes it (RFC 4180: quoted when it holds a comma, a quote or a line
// break), for other tables that go beside the report's.
std::string CsvField(const std::string& text);
// A JSON string literal of `text`, quotes included.
std::string JsonString(const std::string& text);

}  // namespace qm
