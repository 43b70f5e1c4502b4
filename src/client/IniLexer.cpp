#include "IniLexer.h"

#include "DirNames.h"

namespace qm {

std::vector<std::string_view> SplitIniLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

size_t IniCommentStart(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == ';' || line[i] == '#') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
      return i;
  }
  return std::string_view::npos;
}

std::string_view IniTrim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

IniLine LexIniLine(std::string_view raw) {
  IniLine line;
  line.nul = raw.find('\0') != std::string_view::npos;
  size_t comment = IniCommentStart(raw);
  if (comment != std::string_view::npos) {
    // The blanks before a comment go with it, so that a rewritten value keeps the comment's place.
    size_t from = comment;
    while (from > 0 && (raw[from - 1] == ' ' || raw[from - 1] == '\t')) --from;
    line.comment = raw.substr(from);
  }
  std::string_view body = IniTrim(raw.substr(0, comment));
  if (body.empty()) return line;
  if (body.front() == '[') {
    if (body.back() != ']') {
      line.kind = IniLine::Kind::kOpenHeader;
      return line;
    }
    line.kind = IniLine::Kind::kHeader;
    line.header = IniTrim(body.substr(1, body.size() - 2));
    return line;
  }
  size_t eq = body.find('=');
  if (eq == std::string_view::npos) {
    line.kind = IniLine::Kind::kText;
    return line;
  }
  line.kind = IniLine::Kind::kKey;
  line.key = FoldCase(IniTrim(body.substr(0, eq)));
  line.value = IniTrim(body.substr(eq + 1));
  return line;
}

IniSection SectionOf(std::string_view header, std::string_view& tree) {
  if (EqualsNoCase(header, "connection")) return IniSection::kConnection;
  if (StartsWithNoCase(header, "tree ") || StartsWithNoCase(header, "tree\t")) {
    tree = IniTrim(header.substr(5));
    return IniSection::kTree;
  }
  return IniSection::kUnknown;
}

}  // namespace qm
