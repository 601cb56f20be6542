#pragma once
// An output collector for a hook's stream: keeps the first `limit` bytes and
// drops the rest while still taking every write whole, so a chatty hook is
// never blocked or broken by the cap.
//
// Thread-safe: written from a process's drain thread and read from the hook's
// task. Nothing waits beyond the mutex, so there is no time-out.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"

namespace lumivar {

class CappedBuffer {
 public:
  explicit CappedBuffer(size_t limit) : limit_(limit) {}

  // Returns the whole size: the caller never sees the cap.
  size_t Write(std::string_view bytes) {
    std::lock_guard<std::mutex> g(mu_);
    if (data_.size() < limit_) data_.append(bytes.substr(0, limit_ - data_.size()));
    return bytes.size();
  }

  // The kept bytes, each run of invalid UTF-8 (a character cut by the cap
  // included) as one U+FFFD.
  std::string Text() const {
    std::lock_guard<std::mutex> g(mu_);
    return toValidUtf8(data_);
  }

 private:
  mutable std::mutex mu_;
  const size_t limit_;
  std::string data_;
};

}  // namespace lumivar
