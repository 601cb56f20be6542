#include "computer/read_image.h"

#include "computer/image.h"

namespace lumivar {

Result readImageFile(const ContextPtr& ctx, const std::string& path) {
  ImageOrError decoded = decodeImageFile(ctx, path);
  if (auto* e = std::get_if<ImageError>(&decoded)) {
    if (ctx->done()) throw Cancelled();
    throw ToolError("invalid_image", "无法读取这张图片：" + e->message);
  }
  const Image& picture = std::get<Image>(decoded);
  Result r = json::Value::object();
  r.set("width", picture.width);
  r.set("height", picture.height);
  Image fitted = fitImage(picture, 1568, 1568);
  std::string base64 = jpegBase64(fitted, 80, 55, 1200000, r);
  r.set("image", std::move(base64));
  return r;
}

}  // namespace lumivar
