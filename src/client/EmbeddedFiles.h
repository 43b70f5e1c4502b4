// Files built into the program: the demo workstation's configuration and LDIF trees, so that the
// program shows a real directory wherever it is started from.
#pragma once

#include <string_view>

namespace qm {

inline constexpr const char* kDemoConfigName = "data/demo.ini";

// The built-in file of that name ("data/..."), or null.
const std::string_view* FindEmbeddedFile(std::string_view name);

}  // namespace qm
