#pragma once
// The image pipeline: decoding image files (JPEG, PNG and the first frame of
// a GIF built in; every other format through the system image tool), scaling
// with an exact integer box filter and encoding as base64 JPEG.
//
// Images are plain values. Every function is safe to call from several
// threads at once: a conversion uses a temporary folder of its own, removed on
// every path, also when the tool fails, times out or the context ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "engine/tool.h"

namespace lumivar {

enum class PixelFormat {
  rgba,   // the "RGBA picture": alpha premultiplied into the colours
  nrgba,  // straight alpha, as PNG and GIF store transparency
};

// Leaves new elements uninitialised: decoders and filters write every byte,
// and zeroing the 24 MB of a photo first costs measurable time.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
using PixelBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// 8-bit pixels, four bytes each (R, G, B, A), rows packed without padding.
struct Image {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::rgba;
  PixelBuffer pixels;

  // A picture of the given size and format with unset pixels.
  static Image make(int width, int height, PixelFormat format);

  bool operator==(const Image&) const = default;
};

struct ImageError {
  std::string message;
  // The decoding was refused for the memory it needs, not for its format.
  bool budget = false;
};
using ImageOrError = std::variant<Image, ImageError>;

// Decoders refuse pictures above this many pixels (1 GiB of pixels in memory)
// instead of trying to allocate whatever a header claims.
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 28;

// JPEG, PNG or GIF recognised by content; an error for anything else.
ImageOrError decodeImage(std::string_view bytes);
ImageOrError decodeJPEG(std::string_view bytes);

// The file decoded with the built-in decoders, or else converted to PNG by the
// system image tool under toolLimit, and sooner when ctx ends (the tool is then
// killed). A failed conversion reports "sips 转换失败：" and the tool's output.
inline constexpr Duration kImageToolLimit = std::chrono::seconds(30);
ImageOrError decodeImageFile(const ContextPtr& ctx, const std::string& path,
                             Duration toolLimit = kImageToolLimit);

// An RGBA picture unchanged; any other image composited over opaque white.
Image toRGBA(const Image& image);
// Area average to exactly width x height (both at least 1; throws
// std::invalid_argument otherwise). Always returns an RGBA picture.
Image resize(const Image& image, int width, int height);
// Shrinks to fit within maxWidth x maxHeight keeping the proportions; never enlarges.
Image fitImage(const Image& image, int maxWidth, int maxHeight);
// The size fitImage gives a picture of width x height.
std::pair<int, int> fitSize(int64_t width, int64_t height, int maxWidth, int maxHeight);

// A picture file as the read tool shows it: its size as stored, and the
// picture shrunk to fit the box given.
struct FittedImage {
  int width = 0;
  int height = 0;
  Image picture;
};
using FittedOrError = std::variant<FittedImage, ImageError>;

// The same as decoding the whole picture and fitting it, without ever holding
// the whole picture where the format allows: JPEG is decoded at the smallest
// scale that still covers the box, PNG row by row into the box filter (an
// interlaced PNG and GIF whole). The memory this needs is taken from the
// process's PixelBudget first; acquire waits for it with ctx, and a picture
// that needs more than the whole budget fails with that reason.
FittedOrError decodeImageFitted(const ContextPtr& ctx, std::string_view bytes, int maxWidth,
                                int maxHeight);
// decodeImageFile with decodeImageFitted in place of the built-in decoders.
FittedOrError decodeImageFileFitted(const ContextPtr& ctx, const std::string& path, int maxWidth,
                                    int maxHeight, Duration toolLimit = kImageToolLimit);

// Baseline JPEG at quality 1..100. Throws std::runtime_error when the encoder
// fails (only on memory exhaustion).
std::string encodeJPEG(const Image& image, int quality);
// The picture as base64 JPEG at quality, or at fallbackQuality when the first
// encoding is longer than byteLimit. Sets "image_type", "image_width" and
// "image_height" in result.
std::string jpegBase64(const Image& picture, int quality, int fallbackQuality, size_t byteLimit,
                       Result& result);

}  // namespace lumivar
