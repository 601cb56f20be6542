// The run functions of "mac_computer": the four read actions and the
// thirteen input actions, one function per kind of action.

#include <algorithm>
#include <cmath>

#include "computer/computer_tool.h"
#include "computer/keys.h"

namespace lumivar {
namespace {

using std::chrono::milliseconds;

Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// The flags are combined by OR: cmd (0x100000) with alt (0x80000) gives 0x180000, and an empty
// combo gives 0.
uint64_t flagsOf(const KeyCombo& modifiers) {
  uint64_t flags = 0;
  for (const KeyStroke& s : modifiers) flags |= s.Flag;
  return flags;
}

}  // namespace

// Overload resolution on the held type picks the perform function, so a new kind of read action
// needs its own overload to compile.
Result ComputerTool::runRead(const ContextPtr& ctx, const std::string& scope,
                             const ReadAction& action) {
  return std::visit([&](const auto& a) { return perform(ctx, scope, a); }, action);
}

Result ComputerTool::perform(const ContextPtr& ctx, const std::string& scope, const Screenshot& s) {
  return screenshot(ctx, scope, s.monitor);
}

Result ComputerTool::perform(const ContextPtr&, const std::string& scope, const CursorPosition&) {
  return cursorPosition(scope);
}

Result ComputerTool::perform(const ContextPtr& ctx, const std::string& scope, const Zoom& z) {
  return zoom(ctx, scope, z.region);
}

Result ComputerTool::perform(const ContextPtr& ctx, const std::string& scope, const Wait& w) {
  // A bad duration raises before the sleep begins, and a sleep cut short skips the screenshot.
  if (!platform_.sleep(ctx, seconds(valueOrRaise(w.seconds)))) throw Cancelled();
  return screenshot(ctx, scope, -1);
}

Result ComputerTool::cursorPosition(const std::string& scope) {
  const frame f = frameFor(scope, -1);
  const CursorLocation at = platform_.cursorLocation();
  const Display& d = f.display;
  Result r = json::Value::record({{"ok", true}});
  // The right and bottom edges are exclusive. On a 1512 point wide display at scale 0.815, 1511.9
  // is inside and truncates to pixel 1231, while 1512 already belongs outside.
  if (at.read && at.x >= d.X && at.x < d.X + d.W && at.y >= d.Y && at.y < d.Y + d.H) {
    r.set("x", static_cast<int64_t>((at.x - d.X) * f.scale));
    r.set("y", static_cast<int64_t>((at.y - d.Y) * f.scale));
  } else {
    r.set("note", "鼠标不在当前截图的显示器上。");
  }
  return r;
}

// Reads the scope's frame but stores none, which is why coordinates after a zoom still refer to
// the full screenshot.
Result ComputerTool::zoom(const ContextPtr& ctx, const std::string& scope,
                          const std::vector<int64_t>& region) {
  const frame f = frameFor(scope, -1);
  if (GraphicsStatus s = platform_.checkScreenAccess(); !s.ok()) {
    throw ToolError("screen_permission", s.error());
  }
  // Corners in any order, clipped to the screenshot.
  const int64_t left = std::max<int64_t>(std::min(region[0], region[2]), 0);
  // A region [100, 50, 20, 10] comes out as left 20, top 10, right 100, bottom 50.
  const int64_t right = std::min(std::max(region[0], region[2]), f.width);
  const int64_t top = std::max<int64_t>(std::min(region[1], region[3]), 0);
  const int64_t bottom = std::min(std::max(region[1], region[3]), f.height);
  // Measured after clipping, so a region mostly off the screenshot is refused too: [1021, 0, 1100,
  // 100] on a width of 1024 keeps 3 pixels. One fully outside gives a negative size and fails here
  // as well.
  if (right - left < 4 || bottom - top < 4)
    throw ToolError("invalid_arguments", "zoom 的区域太小。");
  const Display& d = f.display;
  // Pixels are divided by the scale to get points, then shifted by the display's origin. These are
  // edges rather than pixel centres, so the half pixel of toScreen is not added.
  ImageOrError shot = platform_.captureRect(
      ctx, static_cast<double>(left) / f.scale + d.X, static_cast<double>(top) / f.scale + d.Y,
      static_cast<double>(right - left) / f.scale, static_cast<double>(bottom - top) / f.scale);
  if (auto* e = std::get_if<ImageError>(&shot)) {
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

// Shared by the actions whose coordinate is optional. With a coordinate, toScreen raises for an
// outside pixel before the pointer moves.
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
                              const InputStep& step) {
  // Checked ahead of the dispatch, so a refusal means that no event was sent.
  if (GraphicsStatus s = platform_.checkInputAccess(); !s.ok()) {
    throw ToolError("accessibility_permission", s.error());
  }
  std::visit([&](const auto& a) { perform(ctx, scope, a); }, step.action);
  Result r = json::Value::record({{"ok", true}});
  if (step.screenshotAfter) {
    if (!platform_.sleep(ctx, milliseconds(700))) throw Cancelled();
    r = screenshotOrNote(ctx, scope);
  }
  // Set last because the screenshot's result replaces r above and would drop the name.
  r.set("action", step.name);
  return r;
}

void ComputerTool::perform(const ContextPtr&, const std::string& scope, const MouseMove& m) {
  moveTo(toScreen(scope, m.to));
}

void ComputerTool::perform(const ContextPtr&, const std::string& scope, const Click& c) {
  const Input& in = platform_.input;
  const uint64_t flags = flagsOf(c.modifiers);
  // Comes before the modifiers go down, since a coordinate that raises here would otherwise leave
  // them held.
  const cgPoint at = target(scope, c.at);
  in.holdKeys(c.modifiers);
  // The index goes along as the click number, so a double click is sent as click 1 and then click
  // 2, each with its own press and release.
  for (int i = 1; i <= c.count; ++i) {
    in.postMouseButton(c.button, true, at.x, at.y, i, flags);
    in.pause(milliseconds(15));
    in.postMouseButton(c.button, false, at.x, at.y, i, flags);
    in.pause(milliseconds(40));
  }
  in.releaseKeys(c.modifiers);
}

void ComputerTool::perform(const ContextPtr&, const std::string& scope, const LeftButton& b) {
  const cgPoint at = target(scope, b.at);
  platform_.input.postMouseButton(MouseButton::left, b.down, at.x, at.y, 1, 0);
  // The state changes only after the event. The move made by target is therefore still a drag for
  // left_mouse_up, and still a plain move for left_mouse_down.
  MutexLock g(mu_);
  leftDown_ = b.down;
}

void ComputerTool::perform(const ContextPtr&, const std::string& scope, const Drag& d) {
  const Input& in = platform_.input;
  // Both ends are checked before anything is sent.
  const cgPoint from = toScreen(scope, d.from);
  const cgPoint to = toScreen(scope, d.to);
  moveTo(from);
  in.postMouseButton(MouseButton::left, true, from.x, from.y, 1, 0);
  for (int i = 1; i <= 12; ++i) {
    in.pause(milliseconds(15));
    // Twelve equal steps, the last exactly on the end point: from 0.5 to 12.5 each step adds 1.
    // The drag flag is passed directly because this action never sets leftDown_.
    in.postMouseMove(true, from.x + i * (to.x - from.x) / 12, from.y + i * (to.y - from.y) / 12);
  }
  in.pause(milliseconds(30));
  in.postMouseButton(MouseButton::left, false, to.x, to.y, 1, 0);
}

void ComputerTool::perform(const ContextPtr&, const std::string& scope, const Scroll& s) {
  const Input& in = platform_.input;
  const uint64_t flags = flagsOf(s.modifiers);
  (void)target(scope, s.at);
  // Checked only now, after the pointer moved, as it always was.
  const int64_t amount = valueOrRaise(s.amount);
  // Up and left are positive, down and right negative, and the other axis stays 0.
  const int32_t vertical = s.direction == ScrollDirection::up     ? 3
                           : s.direction == ScrollDirection::down ? -3
                                                                  : 0;
  const int32_t horizontal = s.direction == ScrollDirection::left    ? 3
                             : s.direction == ScrollDirection::right ? -3
                                                                     : 0;
  // Pressed only once the amount is accepted, because a raise after this point would skip
  // releaseKeys.
  in.holdKeys(s.modifiers);
  // The amount counts events, not lines: 2 upwards sends a vertical 3 twice.
  for (int64_t i = 0; i < amount; ++i) {
    in.postScroll(horizontal, vertical, flags);
    in.pause(milliseconds(20));
  }
  in.releaseKeys(s.modifiers);
}

void ComputerTool::perform(const ContextPtr& ctx, const std::string&, const TypeText& t) {
  platform_.input.typeText(ctx, t.text);
}

void ComputerTool::perform(const ContextPtr& ctx, const std::string&, const PressKeys& k) {
  for (const KeyCombo& combo : k.combos) {
    // Looked at between combos only, so a combo once begun is finished with its keys released.
    if (ctx->done()) throw Cancelled();
    platform_.input.pressCombo(combo);
    platform_.input.pause(milliseconds(30));
  }
}

void ComputerTool::perform(const ContextPtr& ctx, const std::string&, const HoldKeys& h) {
  // Read before any key goes down, so a bad duration raises with nothing held.
  const double duration = valueOrRaise(h.seconds);
  platform_.input.holdKeys(h.keys);
  (void)platform_.sleep(ctx, seconds(duration));
  // Runs even when the sleep was cut short. The cancellation then surfaces in runInput, at the
  // pause before the screenshot, if the step takes one.
  platform_.input.releaseKeys(h.keys);
}

}  // namespace lumivar
