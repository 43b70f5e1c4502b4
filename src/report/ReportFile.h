// Writing a report to a file that others read while it changes (a monitoring agent's folder, a
// web server's): the new text goes to a fresh file beside it, is flushed to the disk and renamed
// over the old one, so a reader sees the old file or the new one, never a part. No Qt.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Replaces the regular file at `path` (or makes it) with `text`. A symbolic link is followed, so
// the file it names is replaced and the link stays. The file keeps its permissions; a new one is
// readable by all (0644), as a report holds no secret. The temporary file is hidden
// (".NAME.XXXXXX"), so a collector that reads "*.prom" never meets it. On failure `error` says
// "path: why", the file is as it was and nothing is left beside it.
bool WriteReportFile(const std::string& path, std::string_view text, std::string& error);

}  // namespace qm
