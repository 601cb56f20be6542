#pragma once
// The few Unicode steps the input code needs beyond base/utf8.h: a text's
// code points and their number, splitting at white space, and UTF-16 for the
// event API. Pure functions; invalid UTF-8 bytes read as U+FFFD each.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar {

std::vector<char32_t> codePoints(std::string_view text);
size_t countCodePoints(std::string_view text);
// The words of text between runs of Unicode white space.
std::vector<std::string_view> unicodeWords(std::string_view text);
// The text in UTF-16 code units (surrogate pairs beyond the BMP).
std::u16string toUtf16(std::string_view text);

}  // namespace lumivar
