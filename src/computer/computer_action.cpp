/*
 * Turns the loosely typed arguments of a computer job into one typed action, and words the label
 * for those that send input. parseComputerAction finds a builder by action name, makes the checks
 * that need no key parsing, then hands the arguments to the builder in a Fields. The builder
 * returns a ReadStep for actions that only look or wait, or an InputStep, which also carries
 * screenshotAfter. A bad argument ends the parse with a ToolError, except the few read through
 * late(), whose error travels inside the action.
 */
#include "computer/computer_action.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "computer/utf.h"

namespace lumivar {
namespace {

// Counted in code points, not bytes: 20000 Chinese characters pass although they take 60000 bytes
// in UTF-8.
constexpr size_t kMaxText = 20000;

[[noreturn]] void refuse(std::string message) {
  throw ToolError("invalid_arguments", std::move(message));
}

// Runs read at once but keeps a ToolError as the value instead of letting it out, so the action is
// still built and its holder meets the error later. Other exceptions pass through.
template <class F>
auto late(F read) -> LateArg<decltype(read())> {
  try {
    return read();
  } catch (const ToolError& e) {
    return e;
  }
}

// The arguments every action is checked for, after the common checks.
struct Fields {
  // Both references point into the running parse call, so a builder must not keep the Fields or
  // capture it in anything that outlives its own call.
  const Args& args;
  const std::string& name;
  bool screenshotAfter;
  int64_t monitor;
  std::optional<Pixel> coordinate;
  std::optional<Pixel> startCoordinate;
  std::optional<std::vector<int64_t>> region;
  std::string text;

  ComputerAction read(ReadAction action) const { return ReadStep{name, std::move(action)}; }
  ComputerAction step(InputAction action) const {
    return InputStep{name, std::move(action), screenshotAfter};
  }
  // The modifiers of a click or scroll; an unknown key name is refused now,
  // before anything is sent.
  KeyCombo modifiers() const { return text.empty() ? KeyCombo{} : joinCombos(Keys(text)); }
};

using Builder = std::function<ComputerAction(const Fields&)>;

Builder click(MouseButton button, int count) {
  return [button, count](const Fields& f) {
    return f.step(Click{button, count, f.coordinate, f.modifiers()});
  };
}

Builder leftButton(bool down) {
  return [down](const Fields& f) { return f.step(LeftButton{down, f.coordinate}); };
}

// The fallback to up hides no bad input: parseComputerAction has already refused a scroll whose
// direction is not one of the four.
ScrollDirection directionOf(const std::string& name) {
  if (name == "down") return ScrollDirection::down;
  if (name == "left") return ScrollDirection::left;
  if (name == "right") return ScrollDirection::right;
  return ScrollDirection::up;
}

// Built once, on the first call. Builders for zoom, mouse_move and left_click_drag dereference
// optionals unchecked and rely on the checks in parseComputerAction; a new entry that does the
// same needs its check there.
const std::map<std::string, Builder, std::less<>>& builders() {
  static const std::map<std::string, Builder, std::less<>> table = {
      {"screenshot", [](const Fields& f) { return f.read(Screenshot{f.monitor}); }},
      {"cursor_position", [](const Fields& f) { return f.read(CursorPosition{}); }},
      {"zoom", [](const Fields& f) { return f.read(Zoom{*f.region}); }},
      {"wait",
       [](const Fields& f) {
         return f.read(Wait{late([&] { return f.args.Seconds("duration", 1, 30); })});
       }},
      {"mouse_move", [](const Fields& f) { return f.step(MouseMove{*f.coordinate}); }},
      {"left_click", click(MouseButton::left, 1)},
      {"right_click", click(MouseButton::right, 1)},
      {"middle_click", click(MouseButton::middle, 1)},
      {"double_click", click(MouseButton::left, 2)},
      {"triple_click", click(MouseButton::left, 3)},
      {"left_click_drag",
       [](const Fields& f) {
         return f.step(Drag{*f.startCoordinate, *f.coordinate});
       }},
      {"left_mouse_down", leftButton(true)},
      {"left_mouse_up", leftButton(false)},
      {"scroll",
       [](const Fields& f) {
         // Outside late(), so an unknown key name fails the parse, while a bad scroll_amount does
         // not.
         KeyCombo modifiers = f.modifiers();
         return f.step(Scroll{directionOf(f.args.Str("scroll_direction", "")),
                              late([&] { return f.args.Int("scroll_amount", 3, 1, 30); }),
                              f.coordinate, std::move(modifiers)});
       }},
      {"type", [](const Fields& f) { return f.step(TypeText{f.text}); }},
      {"key",
       [](const Fields& f) {
         return f.step(PressKeys{f.text, Keys(f.text)});
       }},
      {"hold_key",
       [](const Fields& f) {
         // Joined into one combination to hold, where "key" above keeps the separate results of
         // Keys.
         KeyCombo keys = joinCombos(Keys(f.text));
         return f.step(HoldKeys{f.text, std::move(keys),
                                late([&] { return f.args.Seconds("duration", 1, 10); })});
       }},
  };
  return table;
}

std::string at(const std::optional<Pixel>& c) {
  if (!c) return "";
  return fmt::format("（{}, {}）", (*c)[0], (*c)[1]);
}

const char* directionName(ScrollDirection d) {
  switch (d) {
    case ScrollDirection::up:
      return "up";
    case ScrollDirection::down:
      return "down";
    case ScrollDirection::left:
      return "left";
    case ScrollDirection::right:
      return "right";
  }
  return "";
}

std::string label(const MouseMove& m) { return "移动鼠标" + at(m.to); }

// The count is tested before the button, which suffices because the table pairs counts 2 and 3
// with the left button only.
std::string label(const Click& c) {
  if (c.count == 2) return "双击" + at(c.at);
  if (c.count == 3) return "三击" + at(c.at);
  if (c.button == MouseButton::right) return "右键单击" + at(c.at);
  if (c.button == MouseButton::middle) return "中键单击" + at(c.at);
  return "左键单击" + at(c.at);
}

std::string label(const LeftButton& b) {
  return (b.down ? "left_mouse_down" : "left_mouse_up") + at(b.at);
}

std::string label(const Drag& d) {
  return fmt::format("拖动（{}, {}）→（{}, {}）", d.from[0], d.from[1], d.to[0], d.to[1]);
}

std::string label(const Scroll& s) {
  return "滚动 " + std::string(directionName(s.direction)) + at(s.at);
}

std::string label(const TypeText& t) { return "输入文字：" + t.text; }
std::string label(const PressKeys& k) { return "按键：" + k.text; }
std::string label(const HoldKeys& h) { return "按住：" + h.text; }

}  // namespace

ComputerAction parseComputerAction(const Args& args) {
  const std::string action = args.Required("action");
  const auto builder = builders().find(action);
  // Comes before the other arguments are read, so an unknown action is reported as such even if
  // they are bad too.
  if (builder == builders().end()) refuse("不支持的电脑操作：" + action);
  // The shared arguments are read for every action: one that throws here stops even an action that
  // has no use for it.
  const int64_t monitor = args.Int("monitor", -1, -1, 16);
  const bool screenshotAfter = args.Bool("screenshot_after", true);
  auto coordinate = args.Ints("coordinate", 2);
  auto startCoordinate = args.Ints("start_coordinate", 2);
  auto region = args.Ints("region", 4);
  const std::string text = args.Str("text", "");
  if ((action == "type" || action == "key" || action == "hold_key") && text.empty()) {
    refuse(action + " 需要 text 参数。");
  }
  // A plain click may lack a coordinate, and its label then shows none; a drag needs both ends.
  if (action == "left_click_drag" && !(startCoordinate && coordinate)) {
    refuse("left_click_drag 需要 start_coordinate 和 coordinate。");
  }
  if (action == "zoom" && !region) refuse("zoom 需要 region=[x0,y0,x1,y1]。");
  if (action == "mouse_move" && !coordinate) refuse("mouse_move 需要 coordinate。");
  if (action == "scroll") {
    const std::string dir = args.Str("scroll_direction", "");
    if (dir != "up" && dir != "down" && dir != "left" && dir != "right") {
      refuse("scroll 需要 scroll_direction（up/down/left/right）。");
    }
  }
  if (countCodePoints(text) > kMaxText) refuse("text 太长。");
  // Key names are parsed by the builders, after the length check.
  return builder->second(Fields{args, action, screenshotAfter, monitor, std::move(coordinate),
                                std::move(startCoordinate), std::move(region), text});
}

// The overload is picked at compile time, so an InputAction alternative without a label() does not
// build.
std::string inputLabel(const InputAction& action) {
  return std::visit([](const auto& a) { return label(a); }, action);
}

}  // namespace lumivar
