#pragma once
// Counts what goes through operator new in a test binary, to see what a piece
// of code holds at most. Replaces the global allocation functions, so include
// this header in exactly one source file of a test binary. Every block
// carries its size in front, so that delete knows what it gives back.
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

void* operator new(size_t n) { return lumivar::testutil::counted_heap::take(n); }
void* operator new[](size_t n) { return lumivar::testutil::counted_heap::take(n); }
void operator delete(void* p) noexcept { lumivar::testutil::counted_heap::give(p); }
void operator delete[](void* p) noexcept { lumivar::testutil::counted_heap::give(p); }
void operator delete(void* p, size_t) noexcept { lumivar::testutil::counted_heap::give(p); }
void operator delete[](void* p, size_t) noexcept { lumivar::testutil::counted_heap::give(p); }
// Libraries' temporary buffers come through the nothrow forms, which a
// sanitizer replaces too: they must pair with the counted delete.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return lumivar::testutil::counted_heap::take(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  lumivar::testutil::counted_heap::give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  lumivar::testutil::counted_heap::give(p);
}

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
