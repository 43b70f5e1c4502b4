// Text that came from outside (a server's diagnostic, a reference's URL, a name) made safe to
// show: on a terminal, where control characters steer the screen, the title and the clipboard,
// and in a window.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// `text` without control characters: C0 (U+0000-U+001F), DEL and C1 (U+0080-U+009F) are dropped,
// except that a tab, a line feed or a carriage return becomes one blank, so a server's text stays
// on the line it was given and words it separated stay apart. A byte that is not part of valid
// UTF-8 becomes U+FFFD, so a terminal that reads bytes one by one never meets a raw C1 byte.
// Everything else, valid UTF-8 included, is kept as it is.
std::string SafeText(std::string_view text);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD and nothing else
// changed, control characters included: for formats that escape those themselves but must be
// valid UTF-8 as a whole.
std::string ValidUtf8(std::string_view text);

}  // namespace qm
