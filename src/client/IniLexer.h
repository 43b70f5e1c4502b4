// The lexical rules of the client configuration file, kept in one place so that the parser
// (ClientConfig.cpp), which gives the lines their meaning, and the writer (ConfigWriter.cpp),
// which edits them in place, can never disagree on what a line is.
//
// The text falls into lines at "\n". On each line a ";" or "#" that starts the line or follows a
// blank or tab starts a comment that runs to the end of the line; blanks and tabs around what
// remains are ignored, and so is a "\r" at its end. There are no continuation lines: every line
// stands alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct IniLine {
  enum class Kind {
    kBlank,       // nothing but blanks and perhaps a comment
    kHeader,      // "[...]"
    kOpenHeader,  // starts with "[" but does not end with "]"
    kKey,         // "key = value"
    kText,        // anything else: text without "="
  };
  Kind kind = Kind::kBlank;
  std::string_view header;  // kHeader: what stands between the brackets, trimmed
  std::string key;          // kKey: trimmed and folded to lower case; may be empty
  std::string_view value;   // kKey: trimmed; may be empty
  // The comment with the blanks before it, up to the end of the line; empty when there is none.
  std::string_view comment;
  bool nul = false;  // the line holds a NUL byte, which no line of the file may
};

// The lines of `text` without their "\n"; no line follows a final "\n".
std::vector<std::string_view> SplitIniLines(std::string_view text);

// What `raw`, one line, is. The views point into `raw`.
IniLine LexIniLine(std::string_view raw);

// Where the comment of `line` starts (at its ";" or "#"), or npos.
size_t IniCommentStart(std::string_view line);

// `text` without the blanks and tabs at its ends, nor a "\r" at its end.
std::string_view IniTrim(std::string_view text);

// The sections the file knows: [connection] and [tree NAME].
enum class IniSection { kConnection, kTree, kUnknown };
// Which section a header names; for kTree, `tree` receives NAME, trimmed (possibly empty).
IniSection SectionOf(std::string_view header, std::string_view& tree);

}  // namespace qm
