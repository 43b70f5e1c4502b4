// Fuzz target: the syntax check of a named count's filter, which reads text from a configuration
// file or a command line. It says nothing of a filter it accepts, and of one it refuses says
// what is wrong at a character within the text (or just past its end); never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FilterSyntax.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view filter(reinterpret_cast<const char*>(data), size);
  std::string error = qm::FilterSyntaxError(filter);
  if (error.empty()) {
    // RFC 4515: a filter is at least "(x=*)"-like, in parentheses.
    qm::fuzz::Check(size >= 3 && filter.front() == '(' && filter.back() == ')',
                    "an accepted filter is one parenthesised filter", std::string(filter));
    return 0;
  }
  const std::string marker = " at character ";
  size_t at = error.rfind(marker);
  if (at == std::string::npos) return 0;  // a refusal that names no place (libldap's encoder)
  std::string digits = error.substr(at + marker.size());
  qm::fuzz::Check(!digits.empty() && digits.size() < 10 &&
                      digits.find_first_not_of("0123456789") == std::string::npos,
                  "the place is a number", error);
  size_t place = std::stoul(digits);
  qm::fuzz::Check(place >= 1 && place <= size + 1, "the place lies within the filter", error);
  return 0;
}
