#pragma once
// Counts what goes through operator new in a test binary, to see what a piece
// of code holds at most. Replaces the global allocation functions, so include
// this header in exactly one source file of a test binary. Every block
// carries its size in front, so that delete knows what it gives back.
//
// The counters and peakDuring are in heap_peak.h, which other files of the
// binary may include.

#include <cstddef>
#include <new>

#include "testing/heap_peak.h"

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
