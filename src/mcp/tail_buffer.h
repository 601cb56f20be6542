#pragma once
// The last bytes of a stream (a server's standard error): writes append and
// the buffer keeps only the newest `limit` bytes, so a chatty server cannot
// grow memory.
//
// Thread-safe; nothing blocks beyond the buffer's own lock.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace lumivar {

class tailBuffer {
 public:
  explicit tailBuffer(size_t limit) : limit_(limit) {}
  // Appends; always takes all of the bytes.
  size_t Write(std::string_view bytes);
  // The kept bytes with invalid UTF-8 sequences removed (a cut at the front
  // may split a character).
  std::string String() const;

 private:
  mutable std::mutex mu_;
  const size_t limit_;
  std::string data_;
};

}  // namespace lumivar
