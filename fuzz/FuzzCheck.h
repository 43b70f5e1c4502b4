// Shared by the fuzz targets: an invariant that does not hold prints what broke and aborts, so
// libFuzzer reports it as a crash and keeps the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qm::fuzz {

inline void Check(bool holds, const char* invariant, const std::string& detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n%s\n", invariant, detail.c_str());
  std::abort();
}

// "file:line: what" naming `file` and a line of `text` (1 to its number of lines).
inline void CheckErrorNamesALine(const std::string& error, std::string_view file,
                                 std::string_view text) {
  std::string prefix = std::string(file) + ":";
  Check(error.compare(0, prefix.size(), prefix) == 0, "the error names the file", error);
  size_t end = error.find(": ", prefix.size());
  Check(end != std::string::npos, "the error gives a line", error);
  std::string digits = error.substr(prefix.size(), end - prefix.size());
  Check(!digits.empty() && digits.size() < 10 &&
            digits.find_first_not_of("0123456789") == std::string::npos,
        "the line is a number", error);
  size_t line = std::stoul(digits);
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  Check(line >= 1 && line <= lines, "the line lies within the text", error);
}

}  // namespace qm::fuzz
