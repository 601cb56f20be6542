#include "computer/screen.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>

#include "base/process.h"
#include "base/read_file.h"
#include "base/temp_file.h"
#include "computer/graphics.h"
#include "platform/locations.h"

namespace lumivar {
namespace {

constexpr uint32_t kMaxDisplays = 16;
// Far above any capture of a real screen: a bound on what we read, not a limit
// anyone meets.
constexpr int64_t kMaxCaptureBytes = int64_t{256} << 20;

}  // namespace

DisplayList displays() {
  // The bindings must have loaded before graphicsFunctions() is dereferenced on the next line.
  if (GraphicsStatus s = loadGraphics(); !s.ok()) return s.error();
  const GraphicsFunctions& g = *graphicsFunctions();
  uint32_t ids[kMaxDisplays] = {};
  uint32_t count = 0;
  if (int32_t rc = g.CGGetActiveDisplayList(kMaxDisplays, ids, &count); rc != 0) {
    return fmt::format("CGGetActiveDisplayList 出错（{}）", rc);
  }
  const uint32_t mainID = g.CGMainDisplayID();
  std::vector<Display> out;
  for (uint32_t i = 0; i < count && i < kMaxDisplays; ++i) {
    const cgRect r = g.CGDisplayBounds(ids[i]);
    out.push_back(
        Display{ids[i], r.origin.x, r.origin.y, r.size.width, r.size.height, ids[i] == mainID});
  }
  return out;
}

ImageOrError capture(const ContextPtr& ctx, const std::vector<std::string>& extraArgs,
                     Duration limit) {
  Expected<TempDir> dir = TempDir::create(tempFolder(), "lumivar-shot-");
  if (!dir.ok()) return ImageError{dir.error().text()};
  const std::string out = dir->path() + "/shot.jpg";
  ProcessOptions run;
  run.path = systemTool("screencapture");
  run.args = {"-x", "-t", "jpg"};
  run.args.insert(run.args.end(), extraArgs.begin(), extraArgs.end());
  run.args.push_back(out);
  const RunOutput r = runWithTimeout(ctx, std::move(run), limit);
  if (!r.ok()) return ImageError{"screencapture：" + *r.failure() + " " + r.output};
  const Expected<std::string> bytes = readFile(out, kMaxCaptureBytes, FileKind::regularOnly);
  if (!bytes.ok()) {
    // macOS produces nothing, silently, when the permission is missing.
    if (bytes.error().code == ENOENT)
      return ImageError{"screencapture 没有生成图片（请检查屏幕录制权限）"};
    return ImageError{bytes.error().text()};
  }
  return decodeJPEG(*bytes);
}

ImageOrError captureDisplay(const ContextPtr& ctx, int64_t monitor) {
  // monitor counts from 0 but -D counts from 1, so monitor 0 becomes "-D 1".
  return capture(ctx, {"-C", "-D", std::to_string(monitor + 1)});
}

ImageOrError captureRect(const ContextPtr& ctx, double x, double y, double width, double height) {
  // The origin is rounded down and the size up to whole points: x 10.7 becomes 10 and width 30.1
  // becomes 31.
  return capture(ctx, {"-R", fmt::format("{},{},{},{}", static_cast<int64_t>(std::floor(x)),
                                         static_cast<int64_t>(std::floor(y)),
                                         static_cast<int64_t>(std::ceil(width)),
                                         static_cast<int64_t>(std::ceil(height)))});
}

}  // namespace lumivar
