// Where a user's own files are (UserFiles.h).
#include "UserFiles.h"

#include <cstdlib>

namespace qm {

std::string UserFilePath(const char* overrideVar, const char* xdgVar, const char* homeDefault,
                         const char* name) {
  if (const char* env = std::getenv(overrideVar); env != nullptr && *env != '\0') return env;
  std::string base;
  if (const char* xdg = std::getenv(xdgVar); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/" + homeDefault;
  }
  return base.empty() ? std::string() : base + "/quillmere/" + name;
}

}  // namespace qm
