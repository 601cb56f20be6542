/*
 * Stores raw bytes and filters them only when they are read, so a character split between two
 * writes is whole again in String().
 */
#include "mcp/tail_buffer.h"

#include <utf8proc.h>

namespace lumivar {

namespace {

std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(&s[i]),
                                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n > 0) {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      // Skips one byte, not the rest, so valid text after a broken sequence is kept.
      ++i;
    }
  }
  return out;
}

}  // namespace

size_t tailBuffer::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (bytes.size() >= limit_) {
    data_.assign(bytes.substr(bytes.size() - limit_));
  } else {
    data_.append(bytes);
    // With a limit of 10, 8 bytes kept plus 5 new make 13, and the oldest 3 go.
    if (data_.size() > limit_) data_.erase(0, data_.size() - limit_);
  }
  return bytes.size();
}

std::string tailBuffer::String() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropInvalidUTF8(data_);
}

}  // namespace lumivar
