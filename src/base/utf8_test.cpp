/*
 * Checks decoding at a given byte offset, then encoding by decoding the result again.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace lumivar {
namespace {

TEST(CodePointAt, DecodesOneCharacterAndMarksInvalidBytes) {
  struct Case {
    std::string text;
    size_t at;
    char32_t cp;
    size_t length;
    bool invalid;
  } cases[] = {
      {"a", 0, U'a', 1, false},
      {"\u00e9x", 0, U'\u00e9', 2, false},
      {"x\u4e2d", 1, U'\u4e2d', 3, false},
      {"\U0001F600", 0, U'\U0001F600', 4, false},
      {"\uFFFD", 0, U'\uFFFD', 3, false},  // a real replacement character is valid
      {"\xFF", 0, U'\uFFFD', 1, true},
      {"\x80", 0, U'\uFFFD', 1, true},              // a stray continuation byte
      {"\xE4\xB8", 0, U'\uFFFD', 1, true},          // cut short by the end
      {"\xC0\xAF", 0, U'\uFFFD', 1, true},          // overlong
      {"\xED\xA0\x80", 0, U'\uFFFD', 1, true},      // a surrogate
      {"\xF4\x90\x80\x80", 0, U'\uFFFD', 1, true},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    // Names the failing row by its text, since the rows share the same checks.
    SCOPED_TRACE(c.text);
    const CodePoint p = codePointAt(c.text, c.at);
    EXPECT_EQ(p.cp, c.cp);
    EXPECT_EQ(p.length, c.length);
    EXPECT_EQ(p.invalid(), c.invalid);
  }
}

TEST(AppendUtf8, RoundTripsThroughCodePointAt) {
  // The values sit at the edges of the encoded lengths: U+007F takes one byte, U+0080 and U+07FF
  // two, U+0800 three and U+10000 four.
  for (char32_t cp : {U'\0', U'a', U'\u007f', U'\u0080', U'\u07ff', U'\u0800', U'\uFFFD',
                      U'\U00010000', U'\U0010FFFF'}) {
    // The leading byte shows that appending keeps what out already held.
    std::string out = "x";
    appendUtf8(out, cp);
    const CodePoint back = codePointAt(out, 1);
    EXPECT_EQ(back.cp, cp);
    // Equal lengths mean that no bytes follow the character.
    EXPECT_EQ(back.length, out.size() - 1);
  }
  std::string out;
  // The first value past the Unicode range.
  appendUtf8(out, 0x110000);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace lumivar
