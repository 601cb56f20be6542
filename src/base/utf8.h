#pragma once
// Walking UTF-8 one code point at a time and writing code points back, the
// one place that calls utf8proc's decoder and encoder for single characters.
//
// Pure functions; thread-safe, nothing blocks.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivar {

// The code point that starts at text[at] (at < text.size()) and its length in
// bytes, at least 1. A byte that starts no valid sequence (a stray
// continuation, a cut or overlong sequence, a surrogate) reads as U+FFFD of
// length 1, which a real U+FFFD (three bytes) never has.
struct CodePoint {
  char32_t cp = 0;
  size_t length = 0;
  bool invalid() const { return length == 1 && cp == U'\uFFFD'; }
};
CodePoint codePointAt(std::string_view text, size_t at);

// Appends cp in UTF-8; a value above U+10FFFF appends nothing.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace lumivar
