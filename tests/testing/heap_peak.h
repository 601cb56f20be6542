#pragma once
// The counters behind counted_heap.h, for the other source files of a test
// binary whose one file includes that header: what is held now, the most
// held, and the most held during a call. Without counted_heap.h in the
// binary nothing is counted (held stays 0).
//
// Thread-safe (atomics); peakDuring is meant for one measured call at a time.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace lumivar::testutil::counted_heap {

inline std::atomic<size_t> held{0};
inline std::atomic<size_t> peak{0};
inline constexpr size_t kHeader = alignof(std::max_align_t);

inline void* take(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  const size_t now = held.fetch_add(n) + n;
  for (size_t top = peak.load(); now > top && !peak.compare_exchange_weak(top, now);) {
  }
  return static_cast<char*>(p) + kHeader;
}

inline void give(void* p) noexcept {
  if (!p) return;
  char* block = static_cast<char*>(p) - kHeader;
  held.fetch_sub(*reinterpret_cast<size_t*>(block));
  std::free(block);
}

}  // namespace lumivar::testutil::counted_heap

namespace lumivar::testutil {

// Bytes held at most during fn, beyond what was held before it.
template <class F>
size_t peakDuring(F fn) {
  const size_t before = counted_heap::held.load();
  counted_heap::peak.store(before);
  fn();
  return counted_heap::peak.load() - before;
}

}  // namespace lumivar::testutil
