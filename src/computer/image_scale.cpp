// Compositing onto white and the integer box filter.
//
// The filter sums each target pixel's source box and divides with truncation,
// exactly as defined. Sums are exact integers, so summing the box's rows first
// (one wide, vectorisable pass) and then its columns gives the same result as
// summing pixel by pixel, only faster.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "computer/image.h"

namespace lumivar {
namespace {

struct Span {
  int begin;
  int end;  // exclusive, always > begin
};

std::vector<Span> columnSpans(int sw, int w) {
  std::vector<int> xs(static_cast<size_t>(w) + 1);
  for (int i = 0; i <= w; ++i) {
    xs[i] = static_cast<int>(std::min<int64_t>(int64_t{sw} * i / w, sw));
  }
  std::vector<Span> spans(static_cast<size_t>(w));
  for (int j = 0; j < w; ++j) {
    spans[j] = {xs[j], std::min(std::max(xs[j] + 1, xs[j + 1]), sw)};
  }
  return spans;
}

Span rowSpan(int sh, int h, int i) {
  const int y0 = static_cast<int>(int64_t{sh} * i / h);
  const int y1 =
      std::max(y0 + 1, static_cast<int>(std::min<int64_t>(int64_t{sh} * (i + 1) / h, sh)));
  return {y0, y1};
}

// Adds source rows [rows.begin, rows.end) channel by channel into sums.
// (__restrict: uint8_t may alias anything, which would keep the loops scalar.)
template <class Sum>
void sumRows(const uint8_t* src, size_t stride, Span rows, std::vector<Sum>& sums) {
  Sum* __restrict out = sums.data();
  const size_t n = sums.size();
  const uint8_t* __restrict first = src + rows.begin * stride;
  for (size_t k = 0; k < n; ++k) out[k] = first[k];
  for (int y = rows.begin + 1; y < rows.end; ++y) {
    const uint8_t* __restrict row = src + y * stride;
    for (size_t k = 0; k < n; ++k) out[k] += row[k];
  }
}

// Boxes of at most kFastArea pixels: the four channel sums of a box fit in
// 16 bits each, so one 64-bit addition adds a whole pixel, and division by
// the box size is an exact multiply-shift (n * ceil(2^32 / d) >> 32 equals
// n / d whenever n * d < 2^32, and here n <= 255 * d with d <= 257).
constexpr int kFastArea = 257;

void boxFast(const Image& src, Image& dst, const std::vector<Span>& cols) {
  const int sw = src.width, sh = src.height, w = dst.width, h = dst.height;
  const size_t stride = static_cast<size_t>(sw) * 4;
  std::vector<uint16_t> sums(stride);
  std::vector<uint64_t> recip(kFastArea + 1);
  for (uint64_t d = 1; d <= kFastArea; ++d) recip[d] = ((uint64_t{1} << 32) + d - 1) / d;
  for (int i = 0; i < h; ++i) {
    const Span rows = rowSpan(sh, h, i);
    const uint32_t dy = static_cast<uint32_t>(rows.end - rows.begin);
    sumRows(src.pixels.data(), stride, rows, sums);
    const uint16_t* s = sums.data();
    uint8_t* out = dst.pixels.data() + static_cast<size_t>(i) * w * 4;
    for (int j = 0; j < w; ++j, out += 4) {
      uint64_t packed = 0;
      for (int x = cols[j].begin; x < cols[j].end; ++x) {
        uint64_t px;
        std::memcpy(&px, s + x * 4, sizeof px);
        packed += px;
      }
      const uint64_t m = recip[dy * static_cast<uint32_t>(cols[j].end - cols[j].begin)];
      for (int c = 0; c < 4; ++c) {
        out[c] = static_cast<uint8_t>((((packed >> (16 * c)) & 0xFFFF) * m) >> 32);
      }
    }
  }
}

// Any box size: 32-bit row sums (boxes up to 2^24 rows high), 64-bit box sums.
void boxGeneral(const Image& src, Image& dst, const std::vector<Span>& cols) {
  const int sw = src.width, sh = src.height, w = dst.width, h = dst.height;
  const size_t stride = static_cast<size_t>(sw) * 4;
  std::vector<uint32_t> sums(stride);
  for (int i = 0; i < h; ++i) {
    const Span rows = rowSpan(sh, h, i);
    sumRows(src.pixels.data(), stride, rows, sums);
    uint8_t* out = dst.pixels.data() + static_cast<size_t>(i) * w * 4;
    for (int j = 0; j < w; ++j, out += 4) {
      uint64_t acc[4] = {0, 0, 0, 0};
      for (int x = cols[j].begin; x < cols[j].end; ++x) {
        for (int c = 0; c < 4; ++c) acc[c] += sums[static_cast<size_t>(x) * 4 + c];
      }
      const uint64_t d = uint64_t(rows.end - rows.begin) * uint64_t(cols[j].end - cols[j].begin);
      for (int c = 0; c < 4; ++c) out[c] = static_cast<uint8_t>(acc[c] / d);
    }
  }
}

Image resizeRGBA(const Image& src, int w, int h) {
  if (w == src.width && h == src.height) return src;
  const std::vector<Span> cols = columnSpans(src.width, w);
  int maxDx = 1;
  for (const Span& s : cols) maxDx = std::max(maxDx, s.end - s.begin);
  int maxDy = 1;
  for (int i = 0; i < h; ++i) {
    const Span rows = rowSpan(src.height, h, i);
    maxDy = std::max(maxDy, rows.end - rows.begin);
  }
  Image dst = Image::make(w, h, PixelFormat::rgba);
  if (int64_t{maxDx} * maxDy <= kFastArea) {
    boxFast(src, dst, cols);
  } else {
    boxGeneral(src, dst, cols);
  }
  return dst;
}

}  // namespace

Image toRGBA(const Image& image) {
  if (image.format == PixelFormat::rgba) return image;
  Image out = Image::make(image.width, image.height, PixelFormat::rgba);
  const uint8_t* s = image.pixels.data();
  uint8_t* d = out.pixels.data();
  const size_t n = image.pixels.size();
  for (size_t k = 0; k < n; k += 4) {
    // Straight colour c with alpha a over white: c*a + 255*(255-a), in 0..255, rounded.
    const unsigned a = s[k + 3];
    const unsigned white = 255 * (255 - a);
    for (int c = 0; c < 3; ++c) d[k + c] = static_cast<uint8_t>((s[k + c] * a + white + 127) / 255);
    d[k + 3] = 255;
  }
  return out;
}

Image resize(const Image& image, int width, int height) {
  if (width < 1 || height < 1) throw std::invalid_argument("resize: target size below 1 pixel");
  if (image.width < 1 || image.height < 1) throw std::invalid_argument("resize: empty image");
  if (image.format == PixelFormat::rgba) return resizeRGBA(image, width, height);
  return resizeRGBA(toRGBA(image), width, height);
}

std::pair<int, int> fitSize(int64_t width, int64_t height, int maxWidth, int maxHeight) {
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  const double s = std::min({1.0, maxWidth / w, maxHeight / h});
  return {std::max(1, static_cast<int>(std::round(w * s))),
          std::max(1, static_cast<int>(std::round(h * s)))};
}

Image fitImage(const Image& image, int maxWidth, int maxHeight) {
  const auto [tw, th] = fitSize(image.width, image.height, maxWidth, maxHeight);
  return resize(image, tw, th);
}

}  // namespace lumivar
