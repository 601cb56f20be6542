// The run functions of "mac_computer": the four read actions and the
// thirteen input actions.

#include <algorithm>
#include <cmath>

#include "computer/computer_tool.h"
#include "computer/keys.h"

namespace lumivar {
namespace {

using std::chrono::milliseconds;

// Takes fractional seconds, so 0.5 becomes 500 ms; anything finer than a Duration tick is cut off.
Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

MouseButton buttonOf(const std::string& action) {
  if (action == "right_click") return MouseButton::right;
  if (action == "middle_click") return MouseButton::middle;
  return MouseButton::left;
}

}  // namespace

// Runs an action that sends no input. Whatever is not one of the three actions named here is
// treated as zoom, so region must be set by then; Plan refuses a zoom without it.
Result ComputerTool::runRead(const ContextPtr& ctx, const std::string& scope,
                             const std::string& action, const Args& args, int64_t monitor,
                             const std::optional<std::vector<int64_t>>& region) {
  if (action == "wait") {
    const double duration = args.Seconds("duration", 1, 30);
    // A false result from sleep means the wait was cancelled, and then no screenshot is taken.
    // Monitor -1 in the next call keeps the scope on its current display.
    if (!platform_.sleep(ctx, seconds(duration))) throw Cancelled();
    return screenshot(ctx, scope, -1);
  }
  if (action == "screenshot") return screenshot(ctx, scope, monitor);
  if (action == "cursor_position") return cursorPosition(scope);
  return zoom(ctx, scope, *region);
}

Result ComputerTool::cursorPosition(const std::string& scope) {
  const frame f = frameFor(scope, -1);
  const CursorLocation at = platform_.cursorLocation();
  const Display& d = f.display;
  Result r = json::Value::record({{"ok", true}});
  // The bounds are half-open, so a pointer at X + W is already off this display. Inside them the
  // offset is scaled and cut down: at scale 800 / 982, x = 100 gives 81.47 and is reported as 81.
  if (at.read && at.x >= d.X && at.x < d.X + d.W && at.y >= d.Y && at.y < d.Y + d.H) {
    r.set("x", static_cast<int64_t>((at.x - d.X) * f.scale));
    r.set("y", static_cast<int64_t>((at.y - d.Y) * f.scale));
  } else {
    r.set("note", "鼠标不在当前截图的显示器上。");
  }
  return r;
}

// Captures the region afresh from the screen instead of enlarging an earlier screenshot. The scope
// keeps its frame, so later clicks still use the coordinates of the full screenshot.
Result ComputerTool::zoom(const ContextPtr& ctx, const std::string& scope,
                          const std::vector<int64_t>& region) {
  const frame f = frameFor(scope, -1);
  if (GraphicsStatus s = platform_.checkScreenAccess(); !s.ok()) {
    throw ToolError("screen_permission", s.error());
  }
  // Corners in any order, clipped to the screenshot.
  const int64_t left = std::max<int64_t>(std::min(region[0], region[2]), 0);
  // For the region [100, 50, 20, 10] the four values become left 20, right 100, top 10 and bottom
  // 50.
  const int64_t right = std::min(std::max(region[0], region[2]), f.width);
  const int64_t top = std::max<int64_t>(std::min(region[1], region[3]), 0);
  const int64_t bottom = std::min(std::max(region[1], region[3]), f.height);
  // Tested after clipping: on a screenshot 1024 wide, x from 1021 to 1100 leaves 3 pixels and is
  // refused.
  if (right - left < 4 || bottom - top < 4)
    throw ToolError("invalid_arguments", "zoom 的区域太小。");
  const Display& d = f.display;
  // Turns screenshot pixels back into desktop points. At scale 0.5 on a display at (100, 50), the
  // region 20,10 to 100,50 is captured at (140, 70) with size 160 x 80. These are edges, so the
  // half pixel that toScreen adds is not wanted.
  ImageOrError shot = platform_.captureRect(
      ctx, static_cast<double>(left) / f.scale + d.X, static_cast<double>(top) / f.scale + d.Y,
      static_cast<double>(right - left) / f.scale, static_cast<double>(bottom - top) / f.scale);
  if (auto* e = std::get_if<ImageError>(&shot)) {
    // A capture can fail because the job was cancelled, so the context is asked before the failure
    // is reported.
    if (ctx->done()) throw Cancelled();
    throw ToolError("screenshot_failed", "截图失败：" + e->message);
  }
  const Image picture = fitImage(std::get<Image>(shot), 1280, 800);
  Result r = json::Value::record({{"ok", true}});
  std::string image = jpegBase64(picture, 80, 55, 1200000, r);
  r.set("image", std::move(image));
  r.set("region", json::Array{left, top, right, bottom});
  r.set("note", "这是放大图，点击时仍使用完整截图的坐标。");
  return r;
}

// Returns the point that the following events must use. With a coordinate the pointer moves there
// first; toScreen throws for a pixel outside the screenshot, before anything has moved.
cgPoint ComputerTool::target(const std::string& scope,
                             const std::optional<std::vector<int64_t>>& coordinate) {
  if (coordinate) {
    const cgPoint p = toScreen(scope, *coordinate);
    moveTo(p);
    return p;
  }
  // Where the pointer is, without moving it.
  const CursorLocation at = platform_.cursorLocation();
  return at.read ? cgPoint{at.x, at.y} : cgPoint{};
}

Result ComputerTool::runInput(const ContextPtr& ctx, const std::string& scope,
                              const std::string& action, const Args& args, bool screenshotAfter,
                              const std::optional<std::vector<int64_t>>& coordinate,
                              const std::optional<std::vector<int64_t>>& startCoordinate,
                              const std::string& text) {
  // Comes before any event, so a missing permission leaves the desktop untouched.
  if (GraphicsStatus s = platform_.checkInputAccess(); !s.ok()) {
    throw ToolError("accessibility_permission", s.error());
  }
  const Input& in = platform_.input;
  const bool click = action.ends_with("_click");
  KeyCombo modifiers;
  uint64_t flags = 0;
  // For clicks and scrolling, text names modifier keys to hold. The mouse events carry their flags
  // as well: cmd+alt gives 0x100000 | 0x80000 = 0x180000.
  if ((click || action == "scroll") && !text.empty()) {
    modifiers = joinCombos(Keys(text));
    for (const KeyStroke& s : modifiers) flags |= s.Flag;
  }
  cgPoint at{};
  if (click || action == "left_mouse_down" || action == "left_mouse_up" || action == "scroll") {
    at = target(scope, coordinate);
  }

  if (action == "mouse_move") {
    moveTo(toScreen(scope, *coordinate));
  } else if (click) {
    // Each press and release carries its place in the series, so a double click goes out with
    // count 1 and then count 2, not as two single clicks.
    const int n = action == "double_click" ? 2 : action == "triple_click" ? 3 : 1;
    const MouseButton button = buttonOf(action);
    in.holdKeys(modifiers);
    for (int i = 1; i <= n; ++i) {
      in.postMouseButton(button, true, at.x, at.y, i, flags);
      in.pause(milliseconds(15));
      in.postMouseButton(button, false, at.x, at.y, i, flags);
      in.pause(milliseconds(40));
    }
    in.releaseKeys(modifiers);
  } else if (action == "left_mouse_down" || action == "left_mouse_up") {
    const bool down = action == "left_mouse_down";
    in.postMouseButton(MouseButton::left, down, at.x, at.y, 1, 0);
    // Updated only after the event is posted, so the move that leads up to left_mouse_up still
    // counts as a drag.
    std::lock_guard<std::mutex> g(mu_);
    leftDown_ = down;
  } else if (action == "left_click_drag") {
    // Both ends are checked before anything is sent.
    const cgPoint from = toScreen(scope, *startCoordinate);
    const cgPoint to = toScreen(scope, *coordinate);
    moveTo(from);
    in.postMouseButton(MouseButton::left, true, from.x, from.y, 1, 0);
    // Twelve equal steps, the last of which lands on the end point where the button is released.
    // Nothing between press and release looks at ctx, so a job cancelled during the drag still
    // lets go of the button.
    for (int i = 1; i <= 12; ++i) {
      in.pause(milliseconds(15));
      in.postMouseMove(true, from.x + i * (to.x - from.x) / 12, from.y + i * (to.y - from.y) / 12);
    }
    in.pause(milliseconds(30));
    in.postMouseButton(MouseButton::left, false, to.x, to.y, 1, 0);
  } else if (action == "scroll") {
    // Read before the modifiers go down, so a refused amount leaves no key held. The pointer may
    // already have moved by now.
    const int64_t amount = args.Int("scroll_amount", 3, 1, 30);
    const std::string dir = args.Str("scroll_direction", "");
    // Up and left are positive. An amount of 2 sends two events of 3 each.
    const int32_t vertical = dir == "up" ? 3 : dir == "down" ? -3 : 0;
    const int32_t horizontal = dir == "left" ? 3 : dir == "right" ? -3 : 0;
    in.holdKeys(modifiers);
    for (int64_t i = 0; i < amount; ++i) {
      in.postScroll(horizontal, vertical, flags);
      in.pause(milliseconds(20));
    }
    in.releaseKeys(modifiers);
  } else if (action == "type") {
    in.typeText(ctx, text);
  } else if (action == "key") {
    for (const KeyCombo& combo : Keys(text)) {
      // Cancellation is noticed between combos, so a combo that was started is also finished.
      if (ctx->done()) throw Cancelled();
      in.pressCombo(combo);
      in.pause(milliseconds(30));
    }
  } else if (action == "hold_key") {
    // The duration and the key names can be refused, so both are read before any key goes down.
    // The result of the sleep is dropped so that the keys are released after a cancelled hold too.
    const double duration = args.Seconds("duration", 1, 10);
    const KeyCombo keys = joinCombos(Keys(text));
    in.holdKeys(keys);
    (void)platform_.sleep(ctx, seconds(duration));
    in.releaseKeys(keys);
  }

  Result r = json::Value::record({{"ok", true}});
  if (screenshotAfter) {
    if (!platform_.sleep(ctx, milliseconds(700))) throw Cancelled();
    // Replaces the whole result, which is why action is set afterwards. A screenshot that fails
    // becomes a note here, because the input has already been sent.
    r = screenshotOrNote(ctx, scope);
  }
  r.set("action", action);
  return r;
}

}  // namespace lumivar
