#pragma once
// The few Unicode steps the input code needs: walking UTF-8 by code point,
// writing code points back, splitting at white space, and UTF-16 for the
// event API. Pure functions; invalid UTF-8 bytes read as U+FFFD each.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar {

// The code point starting at text[at] and its length in bytes (at least 1).
struct CodePoint {
  char32_t cp = 0;
  size_t length = 0;
};
CodePoint codePointAt(std::string_view text, size_t at);

std::vector<char32_t> codePoints(std::string_view text);
size_t countCodePoints(std::string_view text);
void appendUtf8(std::string& out, char32_t cp);
// The words of text between runs of Unicode white space.
std::vector<std::string_view> unicodeWords(std::string_view text);
// The text in UTF-16 code units (surrogate pairs beyond the BMP).
std::u16string toUtf16(std::string_view text);

}  // namespace lumivar
