#include "computer/utf.h"

#include "base/text.h"
#include "base/utf8.h"

namespace lumivar {

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = codePointAt(text, at);
    out.push_back(c.cp);
    at += c.length;
  }
  return out;
}

size_t countCodePoints(std::string_view text) {
  size_t n = 0;
  for (size_t at = 0; at < text.size(); ++n) at += codePointAt(text, at).length;
  return n;
}

// The words are views into text, so text must outlive them. start is npos while between words,
// which keeps leading and repeated white space from producing empty words.
std::vector<std::string_view> unicodeWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = codePointAt(text, at);
    if (isUnicodeWhiteSpace(static_cast<int32_t>(c.cp))) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += c.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  for (char32_t cp : codePoints(text)) {
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D and the lower ten bits 0x200 give
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace lumivar
