// Text from outside made safe to show: what could steer a terminal goes, every character a person
// reads stays.
#include <gtest/gtest.h>

#include <string>

#include "SafeText.h"

namespace qm::test {
namespace {

// Runs SafeText over a table of inputs and compares the results byte for byte. Control characters
// vanish, C1 ones in UTF-8 included, but the printable rest of an escape sequence stays: ESC [2J
// leaves [2J. CR, LF and tab each become a blank, so CR LF gives two. Each byte of a malformed
// sequence turns into its own U+FFFD, so a three-byte surrogate yields three.
TEST(SafeText, DropsControlsKeepsCharactersAndMarksBrokenBytes) {
  struct Case {
    const char* name;
    // A std::string, because the NUL case needs its explicit length of 4; a plain literal would
    // end at the NUL.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "invalid credentials (49)", "invalid credentials (49)"},
      {"UTF-8 of every length", "M\xC3\xBCller \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91",
       "M\xC3\xBCller \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91"},
      {"an OSC that sets the title", "a\x1B]0;owned\x07z", "a]0;ownedz"},
      {"a CSI that clears the screen", "a\x1B[2J\x1B[1;1Hz", "a[2J[1;1Hz"},
      {"an 8-bit CSI, as UTF-8 (U+009B)",
       "a\xC2\x9B"
       "31mz",
       "a31mz"},
      {"the last C1 control and the first character after", "\xC2\x9F\xC2\xA0", "\xC2\xA0"},
      {"DEL and NUL", std::string("a\x7F\0z", 4), "az"},
      {"line breaks and tabs become blanks", "a\r\nb\tc", "a  b c"},
      {"a raw 8-bit CSI byte",
       "a\x9B"
       "31mz",
       "a\xEF\xBF\xBD"
       "31mz"},
      {"an overlong ESC", "a\xC0\x9B", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a sequence cut short at the end", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeText(c.in), c.out) << c.name;
}

// The metrics' label values escape line breaks and quotes themselves, but a parser refuses the
// whole file for one stray byte: only those are replaced.
TEST(ValidUtf8, ReplacesBrokenBytesAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"UTF-8 and controls stay", "M\xC3\xBCller\n\x1B[2J\t\"q\"\\", "M\xC3\xBCller\n\x1B[2J\t\"q\"\\"},
      {"a NUL stays", std::string("a\0z", 3), std::string("a\0z", 3)},
      {"a raw 8-bit byte", "a\x9Bz", "a\xEF\xBF\xBDz"},
      {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a sequence cut short at the end", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace qm::test
