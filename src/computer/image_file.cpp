// Decoding an image file, with the system image tool for formats that the
// built-in decoders do not know.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/process.h"
#include "base/read_file.h"
#include "base/temp_file.h"
#include "computer/image.h"
#include "platform/locations.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

// A picture file larger than the read tool accepts is no picture we read.
constexpr int64_t kMaxImageFileBytes = 40 << 20;
// What the system tool writes: a PNG of at most kMaxImagePixels pixels, which
// even uncompressed takes four bytes each.
constexpr int64_t kMaxConvertedBytes = kMaxImagePixels * 4 + (1 << 20);

// The file converted to PNG by the system tool: the PNG's bytes, or why not.
std::variant<std::string, ImageError> convertWithSystemTool(const ContextPtr& ctx,
                                                            const std::string& path,
                                                            Duration limit) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // A folder of our own, removed with its contents on every exit.
  Expected<TempDir> dir = TempDir::create(base.string(), "lumivar-image-");
  if (!dir.ok()) return ImageError{dir.error().text()};
  const std::string out = dir->path() + "/image.png";
  // A relative name starting with "-" would read as an option.
  const std::string input = path.starts_with("/") ? path : fs::absolute(path).string();
  ProcessOptions run;
  run.path = systemTool("sips");
  run.args = {"-s", "format", "png", input, "--out", out};
  const RunOutput r = runWithTimeout(ctx, std::move(run), limit);
  if (!r.ok()) {
    // With no output at all (the tool missing, say) the failure itself is the only clue.
    return ImageError{"sips 转换失败：" + (r.output.empty() ? *r.failure() : r.output)};
  }
  const Expected<std::string> png = readFile(out, kMaxConvertedBytes, FileKind::regularOnly);
  if (!png.ok()) return ImageError{png.error().text()};
  return std::move(*png);
}

}  // namespace

ImageOrError decodeImageFile(const ContextPtr& ctx, const std::string& path, Duration toolLimit) {
  // Non-blocking open and a type check: a FIFO named like a picture must not
  // stall the job in open() or read(), where no context reaches.
  const Expected<std::string> bytes = readFile(path, kMaxImageFileBytes, FileKind::regularOnly);
  if (!bytes.ok()) return ImageError{bytes.error().text()};
  ImageOrError decoded = decodeImage(*bytes);
  if (std::holds_alternative<Image>(decoded)) return decoded;
  auto png = convertWithSystemTool(ctx, path, toolLimit);
  if (auto* e = std::get_if<ImageError>(&png)) return std::move(*e);
  return decodeImage(std::get<std::string>(png));
}

FittedOrError decodeImageFileFitted(const ContextPtr& ctx, const std::string& path, int maxWidth,
                                    int maxHeight, Duration toolLimit) {
  const Expected<std::string> bytes = readFile(path, kMaxImageFileBytes, FileKind::regularOnly);
  if (!bytes.ok()) return ImageError{bytes.error().text()};
  FittedOrError decoded = decodeImageFitted(ctx, *bytes, maxWidth, maxHeight);
  // A picture refused for its size, or a wait that the context ended, is not
  // a format the system tool would help with.
  if (std::holds_alternative<FittedImage>(decoded) || ctx->done()) return decoded;
  if (std::get<ImageError>(decoded).budget) return decoded;
  auto png = convertWithSystemTool(ctx, path, toolLimit);
  if (auto* e = std::get_if<ImageError>(&png)) return std::move(*e);
  return decodeImageFitted(ctx, std::get<std::string>(png), maxWidth, maxHeight);
}

}  // namespace lumivar
