// Picture files come from anywhere. Decoding one to the size shown must not
// crash or take more memory than the pixel budget allows (run with
// -malloc_limit_mb), gives a picture within the box, and for PNG and GIF
// exactly the picture that decoding whole and fitting gives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "computer/image.h"
#include "computer/image_codecs.h"

using namespace lumivar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int box = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const FittedOrError fitted = decodeImageFitted(background(), bytes, box, box);
  const auto* got = std::get_if<FittedImage>(&fitted);
  if (!got) return 0;
  const Image& p = got->picture;
  if (p.width < 1 || p.height < 1 || p.width > box || p.height > box ||
      p.pixels.size() != static_cast<size_t>(p.width) * p.height * 4) {
    std::abort();
  }
  // The whole picture only where it is small, to keep the runs fast.
  if (sniffImage(bytes) == ImageFormat::jpeg || int64_t{got->width} * got->height > (1 << 22)) {
    return 0;
  }
  const ImageOrError whole = decodeImage(bytes);
  const auto* img = std::get_if<Image>(&whole);
  if (!img || img->width != got->width || img->height != got->height) std::abort();
  if (!(fitImage(*img, box, box) == p)) std::abort();
  return 0;
}
