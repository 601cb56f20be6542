#pragma once
// A "mac_computer" action as the planner checked it: one struct per kind of
// action, so that running dispatches on the type instead of comparing names.
//
// parseComputerAction raises ToolError (invalid_arguments) in the fixed order
// the planner always checked the arguments in. Three numbers were always
// checked only when the action runs (scroll_amount after the pointer moved,
// the durations of wait and hold_key); they are read here too, and their
// failure is kept as a LateArg that raises when the run reaches it.
//
// Plain values and pure functions; nothing waits.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/expected.h"
#include "computer/input.h"
#include "computer/keys.h"
#include "engine/tool.h"

namespace lumivar {

// An argument read at planning whose failure is reported at run time.
template <class T>
using LateArg = Expected<T, ToolError>;

// The value, or the failure raised now.
template <class T>
T valueOrRaise(const LateArg<T>& arg) {
  if (!arg.ok()) throw arg.error();
  return *arg;
}

using Pixel = std::vector<int64_t>;  // [x, y] in screenshot pixels

struct Screenshot {
  int64_t monitor = -1;
};
struct CursorPosition {};
struct Zoom {
  std::vector<int64_t> region;  // [x0, y0, x1, y1]
};
struct Wait {
  LateArg<double> seconds;
};
using ReadAction = std::variant<Screenshot, CursorPosition, Zoom, Wait>;

struct MouseMove {
  Pixel to;
};
// left_click, right_click, middle_click, double_click, triple_click.
struct Click {
  MouseButton button = MouseButton::left;
  int count = 1;
  std::optional<Pixel> at;
  KeyCombo modifiers;  // held around the clicks
};
// left_mouse_down, left_mouse_up.
struct LeftButton {
  bool down = true;
  std::optional<Pixel> at;
};
struct Drag {
  Pixel from;
  Pixel to;
};
enum class ScrollDirection { up, down, left, right };
struct Scroll {
  ScrollDirection direction = ScrollDirection::up;
  LateArg<int64_t> amount;
  std::optional<Pixel> at;
  KeyCombo modifiers;
};
struct TypeText {
  std::string text;
};
struct PressKeys {
  std::string text;  // as given, for the label
  std::vector<KeyCombo> combos;
};
struct HoldKeys {
  std::string text;
  KeyCombo keys;
  LateArg<double> seconds;
};
using InputAction =
    std::variant<MouseMove, Click, LeftButton, Drag, Scroll, TypeText, PressKeys, HoldKeys>;

struct ReadStep {
  std::string name;  // the action's name, the plan's label
  ReadAction action;
};
// An input action with what the run does around it.
struct InputStep {
  std::string name;  // the action's name, echoed in the result
  InputAction action;
  bool screenshotAfter = true;
};

using ComputerAction = std::variant<ReadStep, InputStep>;

ComputerAction parseComputerAction(const Args& args);

// The approval label of an input action.
std::string inputLabel(const InputAction& action);

}  // namespace lumivar
