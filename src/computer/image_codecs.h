#pragma once
// Inside the image pipeline: the built-in decoders with a hook that is told
// the size of the picture before its pixels are allocated (to charge a memory
// budget, say), and the checks they share. Plain functions, thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "computer/image.h"

namespace lumivar {

enum class ImageFormat { unknown, jpeg, png, gif };
ImageFormat sniffImage(std::string_view bytes);

// Told width and height before the decoder allocates a picture of that size;
// an error stops the decoding with it. May be empty.
using Reserve = std::function<std::optional<ImageError>(int64_t width, int64_t height)>;

ImageOrError decodePNG(std::string_view bytes, const Reserve& reserve);
// The first frame on the logical screen; what lies outside the frame is
// transparent, and so is the frame's transparent colour.
ImageOrError decodeGIF(std::string_view bytes, const Reserve& reserve);

// Within the decoders' limits: at most 2^24 a side and kMaxImagePixels.
bool sizeAllowed(int64_t w, int64_t h);
ImageError badSize(const char* codec, int64_t w, int64_t h);

}  // namespace lumivar
