/*
 * Wraps utf8proc so that callers get a usable result without handling its error codes.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace lumivar {

CodePoint codePointAt(std::string_view text, size_t at) {
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                       static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  // Zero or a negative error code becomes one replacement byte, so a walking caller still moves
  // forward.
  if (n <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

void appendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace lumivar
