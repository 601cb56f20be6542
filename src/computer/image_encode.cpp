// JPEG encoding (TurboJPEG) and its base64 form.

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "base/digest.h"
#include "computer/image.h"

namespace lumivar {

// An image in another format is converted by toRGBA and passed in again; the copy is rgba, so
// there is just one extra call.
std::string encodeJPEG(const Image& image, int quality) {
  if (image.format != PixelFormat::rgba) return encodeJPEG(toRGBA(image), quality);
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), tjDestroy);
  if (!tj) throw std::runtime_error(std::string("jpeg: ") + tjGetErrorStr2(nullptr));
  // A null buffer makes TurboJPEG allocate the output itself, so it has to be released with
  // tjFree.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Alpha is premultiplied, so the colour bytes are what an opaque viewer shows.
  const int rc = tjCompress2(tj.get(), image.pixels.data(), image.width, 0, image.height, TJPF_RGBA,
                             &buf, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  // Ownership is taken before rc is checked, so the throw below frees a partly written buffer too.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buf, tjFree);
  if (rc != 0) throw std::runtime_error(std::string("jpeg: ") + tjGetErrorStr2(tj.get()));
  return std::string(reinterpret_cast<const char*>(buf), size);
}

// byteLimit only chooses the quality and is compared with the raw JPEG: 3,000,000 bytes become
// 4,000,000 in base64.
std::string jpegBase64(const Image& picture, int quality, int fallbackQuality, size_t byteLimit,
                       Result& result) {
  std::string jpeg = encodeJPEG(picture, quality);
  if (jpeg.size() > byteLimit) jpeg = encodeJPEG(picture, fallbackQuality);
  result.set("image_type", "image/jpeg");
  result.set("image_width", picture.width);
  result.set("image_height", picture.height);
  return base64Encode(jpeg);
}

}  // namespace lumivar
