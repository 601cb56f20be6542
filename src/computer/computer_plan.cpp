// Planning "mac_computer": the argument checks, in a fixed order, and the
// labels of input actions.

#include <fmt/format.h>

#include "computer/computer_tool.h"
#include "computer/keys.h"
#include "computer/utf.h"
#include "engine/serialized.h"

namespace lumivar {
namespace {

constexpr size_t kMaxText = 20000;

[[noreturn]] void refuse(std::string message) {
  throw ToolError("invalid_arguments", std::move(message));
}

bool clickOrScroll(std::string_view action) {
  return action.ends_with("_click") || action == "scroll";
}

std::string at(const std::optional<std::vector<int64_t>>& c) {
  if (!c) return "";
  return fmt::format("（{}, {}）", (*c)[0], (*c)[1]);
}

}  // namespace

const std::set<std::string, std::less<>>& readActions() {
  static const std::set<std::string, std::less<>> s = {"screenshot", "cursor_position", "zoom",
                                                       "wait"};
  return s;
}

const std::set<std::string, std::less<>>& inputActions() {
  static const std::set<std::string, std::less<>> s = {"mouse_move",
                                                       "left_click",
                                                       "right_click",
                                                       "middle_click",
                                                       "double_click",
                                                       "triple_click",
                                                       "left_click_drag",
                                                       "left_mouse_down",
                                                       "left_mouse_up",
                                                       "scroll",
                                                       "type",
                                                       "key",
                                                       "hold_key"};
  return s;
}

ComputerPlatform ComputerPlatform::headless() {
  ComputerPlatform p;
  p.checkScreenAccess = headlessAccessRefusal;
  p.checkInputAccess = headlessAccessRefusal;
  return p;
}

ComputerTool::ComputerTool(Platform platform) : platform_(std::move(platform)) {}

ActionPlan ComputerTool::Plan(const JobPtr& job) {
  const Args& args = job->args;
  const std::string action = args.Required("action");
  const bool read = readActions().contains(action);
  if (!read && !inputActions().contains(action)) refuse("不支持的电脑操作：" + action);
  const int64_t monitor = args.Int("monitor", -1, -1, 16);
  const bool screenshotAfter = args.Bool("screenshot_after", true);
  auto coordinate = args.Ints("coordinate", 2);
  auto startCoordinate = args.Ints("start_coordinate", 2);
  auto region = args.Ints("region", 4);
  const std::string text = args.Str("text", "");
  if ((action == "type" || action == "key" || action == "hold_key") && text.empty()) {
    refuse(action + " 需要 text 参数。");
  }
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
  // Key names are checked now, so that a bad one is refused before anything is sent.
  if (action == "key" || action == "hold_key") (void)Keys(text);
  if (clickOrScroll(action) && !text.empty()) (void)Keys(text);

  ActionPlan plan;
  const std::string scope = job->Scope;
  if (read) {
    plan.Class = ClassRead;
    plan.Kind = "read";
    plan.Label = action;
    plan.RuleKey = "read";
    plan.Run = serialized([this, scope, action, args, monitor, region](const ContextPtr& ctx) {
      return runRead(ctx, scope, action, args, monitor, region);
    });
  } else {
    plan.Class = ClassAction;
    plan.Kind = "computer";
    plan.Label = describe(action, coordinate, startCoordinate, args, text);
    plan.RuleKey = "computer";
    plan.Run = serialized([this, scope, action, args, screenshotAfter, coordinate, startCoordinate,
                           text](const ContextPtr& ctx) {
      return runInput(ctx, scope, action, args, screenshotAfter, coordinate, startCoordinate, text);
    });
  }
  return plan;
}

std::string ComputerTool::describe(const std::string& action,
                                   const std::optional<std::vector<int64_t>>& coordinate,
                                   const std::optional<std::vector<int64_t>>& startCoordinate,
                                   const Args& args, const std::string& text) {
  if (action == "key") return "按键：" + text;
  if (action == "type") return "输入文字：" + text;
  if (action == "hold_key") return "按住：" + text;
  if (action == "scroll") return "滚动 " + args.Str("scroll_direction", "") + at(coordinate);
  if (action == "left_click") return "左键单击" + at(coordinate);
  if (action == "right_click") return "右键单击" + at(coordinate);
  if (action == "middle_click") return "中键单击" + at(coordinate);
  if (action == "double_click") return "双击" + at(coordinate);
  if (action == "triple_click") return "三击" + at(coordinate);
  if (action == "mouse_move") return "移动鼠标" + at(coordinate);
  if (action == "left_click_drag" && startCoordinate && coordinate) {
    return fmt::format("拖动（{}, {}）→（{}, {}）", (*startCoordinate)[0], (*startCoordinate)[1],
                       (*coordinate)[0], (*coordinate)[1]);
  }
  return action + at(coordinate);
}

}  // namespace lumivar
