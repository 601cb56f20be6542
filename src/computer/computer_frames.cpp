// The coordinate model of "mac_computer": which display a scope's screenshot
// shows and at what scale, conversions to the screen, and the screenshot
// operation that records it.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "computer/computer_tool.h"

namespace lumivar {
namespace {

// A screenshot never exceeds this and is never enlarged.
constexpr double kMaxShotWidth = 1280;
constexpr double kMaxShotHeight = 800;

}  // namespace

// A negative monitor looks for the scope's stored frame first and falls through to display 0 when
// there is none, so a scope without a screenshot is measured as if the first display had been
// captured.
frame ComputerTool::frameFor(const std::string& scope, int64_t monitor) {
  if (monitor < 0) {
    // The lock ends with this block, so the display list below is read without it.
    MutexLock g(mu_);
    if (auto it = frames_.find(scope); it != frames_.end()) return it->second;
  }
  DisplayList list = platform_.displays();
  if (!list.ok()) throw ToolError("screen_unavailable", list.error());
  if (list->empty()) throw ToolError("screen_unavailable", "没有找到显示器。");
  const auto count = static_cast<int64_t>(list->size());
  if (monitor >= count) {
    throw ToolError("invalid_arguments",
                    fmt::format("没有第 {} 个显示器（共 {} 个）。", monitor, count));
  }
  frame f;
  f.monitor = std::max<int64_t>(monitor, 0);
  f.display = (*list)[static_cast<size_t>(f.monitor)];
  // The tighter side decides: 1512 x 982 gives 0.847 and 0.815, so the height wins and the frame
  // is 1232 x 800. The 1.0 keeps a 1024 x 768 display at its own size.
  f.scale = std::min({1.0, kMaxShotWidth / f.display.W, kMaxShotHeight / f.display.H});
  f.width = static_cast<int64_t>(std::round(f.display.W * f.scale));
  f.height = static_cast<int64_t>(std::round(f.display.H * f.scale));
  return f;
}

cgPoint ComputerTool::toScreen(const std::string& scope, const std::vector<int64_t>& coordinate) {
  const frame f = frameFor(scope, -1);
  // The caller must pass a complete [x, y] pair; the length is not checked here.
  const int64_t x = coordinate[0];
  const int64_t y = coordinate[1];
  if (x < 0 || x >= f.width || y < 0 || y >= f.height) {
    throw ToolError(
        "invalid_arguments",
        fmt::format("坐标 ({}, {}) 超出了截图范围（{}×{}）。请先截图。", x, y, f.width, f.height));
  }
  // At scale 0.5 with the display's left edge at 100, pixel 20 becomes 20.5 / 0.5 + 100 = 141. At
  // scale 1 the last pixel of a 1024 point display would land on 1023.5 and is held at 1023.
  const Display& d = f.display;
  // The centre of the screenshot pixel, kept on the display.
  return cgPoint{std::min((static_cast<double>(x) + 0.5) / f.scale + d.X, d.X + d.W - 1),
                 std::min((static_cast<double>(y) + 0.5) / f.scale + d.Y, d.Y + d.H - 1)};
}

// The button state is copied under the lock, so that neither the event nor the pause runs while it
// is held.
void ComputerTool::moveTo(cgPoint point) {
  bool drag = false;
  {
    MutexLock g(mu_);
    drag = leftDown_;
  }
  platform_.input.postMouseMove(drag, point.x, point.y);
  platform_.input.pause(std::chrono::milliseconds(30));
}

Result ComputerTool::screenshot(const ContextPtr& ctx, const std::string& scope, int64_t monitor) {
  if (GraphicsStatus s = platform_.checkScreenAccess(); !s.ok()) {
    throw ToolError("screen_permission", s.error());
  }
  // Reached only with screen access, so a refusal leaves the scope's earlier frame in place.
  const frame f = frameFor(scope, monitor);
  {
    // Stored before the capture: a failed capture still switches the scope.
    MutexLock g(mu_);
    frames_[scope] = f;
  }
  ImageOrError shot = platform_.captureDisplay(ctx, f.monitor);
  if (auto* e = std::get_if<ImageError>(&shot)) {
    // A capture that fails after the context ended counts as a cancellation, not as a failed
    // screenshot.
    if (ctx->done()) throw Cancelled();
    throw ToolError("screenshot_failed", "截图失败：" + e->message);
  }
  // The image must have exactly the frame's size, because toScreen reads coordinates against that
  // size.
  const Image picture =
      resize(std::get<Image>(shot), static_cast<int>(f.width), static_cast<int>(f.height));
  Result r = json::Value::record({{"ok", true}});
  std::string image = jpegBase64(picture, 72, 50, 900000, r);
  r.set("image", std::move(image));
  r.set("width", f.width);
  r.set("height", f.height);
  r.set("monitor", f.monitor);
  // A failure here only leaves out the monitor count; the picture is already taken.
  if (DisplayList again = platform_.displays(); again.ok()) {
    r.set("monitors", static_cast<int64_t>(again->size()));
  }
  r.set("note", fmt::format("坐标以这张截图为准（左上角 0,0，宽 {}，高 {}）。", f.width, f.height));
  return r;
}

// The input has already been sent when this runs, so a ToolError must not make the whole action
// look failed.
Result ComputerTool::screenshotOrNote(const ContextPtr& ctx, const std::string& scope) {
  try {
    return screenshot(ctx, scope, -1);
  } catch (const ToolError& e) {
    Result r = json::Value::record({{"ok", true}});
    r.set("note", "操作已完成，但无法截图：" + e.Message);
    return r;
  }
}

}  // namespace lumivar
