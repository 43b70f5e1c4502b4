// Where the program keeps a user's own files (the configuration, the history of counts): a
// variable naming the file outright, else the XDG base folder, else its default under $HOME.
#pragma once

#include <string>

namespace qm {

// `overrideVar` when set and not empty; else $`xdgVar` (only an absolute one, as the XDG rules
// say), else $HOME/`homeDefault`, followed by "/quillmere/" and `name`. Empty when neither can
// be told.
std::string UserFilePath(const char* overrideVar, const char* xdgVar, const char* homeDefault,
                         const char* name);

}  // namespace qm
