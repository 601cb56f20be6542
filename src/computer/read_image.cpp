/*
 * Decodes a picture scaled to fit 1568 x 1568, then reports its width and height and a base64 JPEG
 * of it.
 */
#include "computer/read_image.h"

#include "computer/image.h"

namespace lumivar {

Result readImageFile(const ContextPtr& ctx, const std::string& path) {
  FittedOrError decoded = decodeImageFileFitted(ctx, path, 1568, 1568);
  if (auto* e = std::get_if<ImageError>(&decoded)) {
    // An ended context surfaces as Cancelled, so an interrupted decode is not reported as a bad
    // image.
    if (ctx->done()) throw Cancelled();
    throw ToolError("invalid_image", "无法读取这张图片：" + e->message);
  }
  const FittedImage& fitted = std::get<FittedImage>(decoded);
  Result r = json::Value::object();
  r.set("width", fitted.width);
  r.set("height", fitted.height);
  std::string base64 = jpegBase64(fitted.picture, 80, 55, 1200000, r);
  r.set("image", std::move(base64));
  return r;
}

}  // namespace lumivar
