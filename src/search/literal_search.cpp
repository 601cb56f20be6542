/*
 * Finds a fixed string by testing two of its bytes at many neighbouring places at once and
 * comparing the whole string only where both fit. The constructor picks the two positions a single
 * time from a table of byte frequencies, and find only reads them. A scan covers 64 starting
 * places per step and leaves the end of the text to std::string_view::find. literalOf tells which
 * patterns are plain enough to be searched as bytes.
 */
#include "search/literal_search.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace lumivar {

namespace {

// How common each byte is in source code and prose (0 rarest, 255 most
// common), ranked by counting a few hundred MB of C headers and Python
// sources; UTF-8 continuation and lead bytes are put in the middle, since
// they are common in texts written in Chinese.
constexpr std::array<uint8_t, 256> kByteRank = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   202, 245, 9,   154, 10,  11,  12,  13,  14,  15,
    16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  255, 165, 190, 214, 159, 164,
    177, 191, 233, 234, 237, 168, 224, 216, 209, 221, 217, 206, 199, 189, 183, 197, 185, 176, 184,
    194, 198, 208, 186, 193, 187, 162, 171, 223, 201, 226, 213, 240, 207, 205, 192, 231, 169, 195,
    228, 212, 230, 229, 222, 170, 227, 242, 235, 203, 196, 178, 204, 188, 167, 173, 182, 172, 160,
    253, 163, 246, 215, 244, 243, 254, 239, 219, 232, 249, 174, 220, 241, 225, 251, 247, 238, 175,
    248, 250, 252, 236, 210, 200, 211, 218, 179, 181, 166, 180, 161, 29,  120, 120, 120, 120, 120,
    120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120,
    120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120,
    120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120,
    120, 120, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180,
    180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180,
    180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180,
    180, 180, 180, 180, 180, 180, 180, 180, 180,
};

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Goes through memcpy because p can have any alignment, which a plain vector load would not allow.
Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Bytes16 splat(unsigned char c) {
  Bytes16 v;
  for (int i = 0; i < 16; ++i) v[i] = c;
  return v;
}

}  // namespace

// Takes the rarest byte first, then the rarest byte of another value. In "static" the ranks are s
// 250, t 252, a 246, i 249 and c 244, so first_ becomes 5 (c) and second_ becomes 2 (a).
LiteralFinder::LiteralFinder(std::string needle) : needle_(std::move(needle)) {
  auto rank = [&](size_t i) { return kByteRank[static_cast<unsigned char>(needle_[i])]; };
  for (size_t i = 1; i < needle_.size(); ++i) {
    if (rank(i) < rank(first_)) first_ = i;
  }
  // The loop below needs a start other than first_. A needle of one byte leaves both at 0, and
  // find handles it with memchr instead.
  second_ = first_ == 0 && needle_.size() > 1 ? 1 : 0;
  for (size_t i = 0; i < needle_.size(); ++i) {
    if (i == first_) continue;
    // A different byte value is worth more than a rarer copy of the first.
    const bool differs = needle_[i] != needle_[first_];
    const bool bestDiffers = needle_[second_] != needle_[first_];
    if ((differs && !bestDiffers) || (differs == bestDiffers && rank(i) < rank(second_))) {
      second_ = i;
    }
  }
}

size_t LiteralFinder::find(std::string_view text, size_t from) const {
  const size_t n = needle_.size();
  // Testing from before subtracting keeps the unsigned difference from wrapping.
  if (from > text.size() || text.size() - from < n) return std::string_view::npos;
  if (n == 1) {
    const void* hit = std::memchr(text.data() + from, needle_[0], text.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
  }
  const char* const data = text.data();
  const Bytes16 a = splat(static_cast<unsigned char>(needle_[first_]));
  const Bytes16 b = splat(static_cast<unsigned char>(needle_[second_]));
  size_t p = from;
  // 64 starting places per step; all loads stay inside the text.
  for (; p + n + 63 <= text.size(); p += 64) {
    // The furthest load begins at p + (n - 1) + 48 and reads 16 bytes, so it ends at p + n + 62,
    // the last offset the loop condition guarantees.
    const char* const s1 = data + p + first_;
    const char* const s2 = data + p + second_;
    const auto h0 = (load16(s1) == a) & (load16(s2) == b);
    const auto h1 = (load16(s1 + 16) == a) & (load16(s2 + 16) == b);
    const auto h2 = (load16(s1 + 32) == a) & (load16(s2 + 32) == b);
    const auto h3 = (load16(s1 + 48) == a) & (load16(s2 + 48) == b);
    const auto any = (h0 | h1) | (h2 | h3);
    uint64_t halves[2];
    std::memcpy(halves, &any, sizeof halves);
    if ((halves[0] | halves[1]) == 0) continue;
    const decltype(h0) blocks[4] = {h0, h1, h2, h3};
    for (size_t q = 0; q < 4; ++q) {
      uint64_t half[2];
      std::memcpy(half, &blocks[q], sizeof half);
      for (size_t h = 0; h < 2; ++h) {
        while (half[h] != 0) {
          // A matching place is a byte of 0xFF, so the trailing zero bits divided by 8 give its
          // index: 48 zero bits mean byte 6. Going from the lowest byte upwards makes the first
          // confirmed place the leftmost occurrence.
          const size_t k = static_cast<size_t>(__builtin_ctzll(half[h])) / 8;
          const size_t at = p + q * 16 + h * 8 + k;
          if (std::memcmp(data + at, needle_.data(), n) == 0) return at;
          half[h] &= ~(uint64_t{0xFF} << (8 * k));
        }
      }
    }
  }
  // Every start before p has been ruled out, so the plain search begins there; its result counts
  // from p and is shifted back.
  const size_t rest = text.substr(p).find(needle_);
  return rest == std::string_view::npos ? rest : p + rest;
}

// An empty pattern also comes back empty, just like a refused one, so a caller must test the
// result before building a LiteralFinder from it.
std::string literalOf(std::string_view pattern) {
  if (pattern.find_first_of("\\.+*?()|[]{}^$\r\n") != std::string_view::npos) return {};
  return std::string(pattern);
}

}  // namespace lumivar
