/*
 * Checks how ComputerTool turns a job's JSON arguments into a plan, and how it maps screenshot
 * pixels to points on the desktop. Plan either throws a ToolError or returns an ActionPlan whose
 * class, kind, rule key and label are compared; no plan is run here. The frame tests replace the
 * displays through TestPlatform and call frameFor, toScreen and screenshot directly. Those calls
 * share state, since a scope remembers the display chosen for it, so their order within one scope
 * matters.
 */
#include <gtest/gtest.h>

#include "computer/computer_tool.h"
#include "computer/test_platform.h"
#include "testing/json_members.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

using testutil::computerJob;

// Several rows carry two mistakes, and the expected message shows which check comes first. An
// unknown action wins over monitor 99, monitor -2 over the key name abc, a wrong screenshot_after
// over a one-number coordinate, and a coordinate of three numbers over an empty text. Reordering
// the checks in Plan breaks these rows even if each check still works.
TEST(ComputerPlanTest, ChecksArgumentsInOrder) {
  // One character over the limit: 20001 is refused as too long, while longText.substr(1) with
  // 20000 is planned.
  const std::string longText(20001, 'x');
  struct Case {
    std::string args;
    std::string message;  // empty: planned
  };
  // JSON null counts as an absent argument: it gives the missing message for action and for the
  // text of hold_key, and is ignored for an optional monitor or region. The last two rows are
  // planned although scroll_amount 99 and duration 11 are out of range, because those values are
  // checked when the action runs.
  const Case cases[] = {
      {R"({})", "缺少参数 action。"},
      {R"({"action": null})", "缺少参数 action。"},
      {R"({"action": 5})", "参数 action 应该是文字。"},
      {R"({"action": "fly", "monitor": 99})", "不支持的电脑操作：fly"},
      {R"({"action": "Screenshot"})", "不支持的电脑操作：Screenshot"},
      {R"({"action": "screenshot", "monitor": 17})", "参数 monitor 应在 -1 到 16 之间。"},
      {R"({"action": "key", "text": "abc", "monitor": -2})", "参数 monitor 应在 -1 到 16 之间。"},
      {R"({"action": "screenshot", "monitor": "1"})", "参数 monitor 应该是数字。"},
      {R"({"action": "left_click", "screenshot_after": "yes", "coordinate": [1]})",
       "参数 screenshot_after 应该是 true 或 false。"},
      {R"({"action": "type", "text": "", "coordinate": [1, 2, 3]})",
       "参数 coordinate 应该是 2 个数字组成的数组。"},
      {R"({"action": "left_click_drag", "start_coordinate": ["a", 1]})",
       "参数 start_coordinate 只能包含数字。"},
      {R"({"action": "zoom", "region": [1, 2]})", "参数 region 应该是 4 个数字组成的数组。"},
      {R"({"action": "type", "text": 5})", "参数 text 应该是文字。"},
      {R"({"action": "type"})", "type 需要 text 参数。"},
      {R"({"action": "key", "text": ""})", "key 需要 text 参数。"},
      {R"({"action": "hold_key", "text": null})", "hold_key 需要 text 参数。"},
      {R"({"action": "left_click_drag", "coordinate": [1, 2]})",
       "left_click_drag 需要 start_coordinate 和 coordinate。"},
      {R"({"action": "zoom"})", "zoom 需要 region=[x0,y0,x1,y1]。"},
      {R"({"action": "mouse_move"})", "mouse_move 需要 coordinate。"},
      {R"({"action": "scroll", "scroll_direction": 5})", "参数 scroll_direction 应该是文字。"},
      {R"({"action": "scroll"})", "scroll 需要 scroll_direction（up/down/left/right）。"},
      {R"({"action": "scroll", "scroll_direction": "Up"})",
       "scroll 需要 scroll_direction（up/down/left/right）。"},
      {R"({"action": "screenshot", "text": ")" + longText + R"("})", "text 太长。"},
      {R"({"action": "type", "text": ")" + longText.substr(1) + R"("})", ""},
      {R"({"action": "key", "text": "ctrl+abc"})", "不认识的按键名：abc"},
      {R"({"action": "hold_key", "text": "  "})", "没有可以按的键。"},
      {R"({"action": "double_click", "text": "shift+foo"})", "不认识的按键名：foo"},
      {R"({"action": "scroll", "scroll_direction": "down", "text": "bar"})", "不认识的按键名：bar"},
      // Text that is typed, or not used, is not parsed as keys.
      {R"({"action": "type", "text": "abc"})", ""},
      {R"({"action": "left_mouse_down", "text": "abc"})", ""},
      {R"({"action": "screenshot", "monitor": null, "text": null, "region": null})", ""},
      {R"({"action": "scroll", "scroll_direction": "left", "text": "cmd", "scroll_amount": 99})",
       ""},
      {R"({"action": "hold_key", "text": "shift", "duration": 11})", ""},
  };
  ComputerTool tool;
  for (const Case& c : cases) {
    // Keeps the output of a failing row short, as two rows hold about 20000 characters of text.
    const std::string shown = c.args.substr(0, 80);
    if (c.message.empty()) {
      EXPECT_NO_THROW(tool.Plan(computerJob(c.args))) << shown;
      continue;
    }
    const ToolError e = testutil::raised([&] { tool.Plan(computerJob(c.args)); });
    EXPECT_EQ(e.Code, "invalid_arguments") << shown;
    EXPECT_EQ(e.Message, c.message) << shown;
  }
}

TEST(ComputerPlanTest, ClassesKindsAndLabels) {
  struct Case {
    std::string args;
    ToolClass cls;
    std::string label;
  };
  // Coordinates in a label are rounded with halves going away from zero, so [1.5, -2.5] reads （2,
  // -3）. Without a coordinate the brackets are left out, as for right_click. The text of type
  // keeps its line break in the label.
  const Case cases[] = {
      {R"({"action": "screenshot"})", ClassRead, "screenshot"},
      {R"({"action": "zoom", "region": [0, 0, 9, 9]})", ClassRead, "zoom"},
      {R"({"action": "left_click", "coordinate": [640, 400]})", ClassAction,
       "左键单击（640, 400）"},
      {R"({"action": "right_click"})", ClassAction, "右键单击"},
      {R"({"action": "middle_click", "coordinate": [1, 2]})", ClassAction, "中键单击（1, 2）"},
      {R"({"action": "double_click", "coordinate": [1.5, -2.5]})", ClassAction, "双击（2, -3）"},
      {R"({"action": "triple_click", "coordinate": [1, 2]})", ClassAction, "三击（1, 2）"},
      {R"({"action": "mouse_move", "coordinate": [1, 2]})", ClassAction, "移动鼠标（1, 2）"},
      {R"({"action": "scroll", "scroll_direction": "down", "coordinate": [1, 2]})", ClassAction,
       "滚动 down（1, 2）"},
      {R"({"action": "left_click_drag", "start_coordinate": [1, 2], "coordinate": [3, 4]})",
       ClassAction, "拖动（1, 2）→（3, 4）"},
      {R"({"action": "left_mouse_down"})", ClassAction, "left_mouse_down"},
      {R"({"action": "left_mouse_up", "coordinate": [5, 6]})", ClassAction,
       "left_mouse_up（5, 6）"},
      {R"({"action": "key", "text": "cmd+c"})", ClassAction, "按键：cmd+c"},
      {R"({"action": "type", "text": "hi\nthere"})", ClassAction, "输入文字：hi\nthere"},
      {R"({"action": "hold_key", "text": "shift"})", ClassAction, "按住：shift"},
  };
  ComputerTool tool;
  for (const Case& c : cases) {
    const ActionPlan p = tool.Plan(computerJob(c.args));
    // In these rows Kind and RuleKey follow from the class alone.
    const bool read = c.cls == ClassRead;
    EXPECT_EQ(p.Class, c.cls) << c.args;
    EXPECT_EQ(p.Kind, read ? "read" : "computer") << c.args;
    EXPECT_EQ(p.RuleKey, read ? "read" : "computer") << c.args;
    EXPECT_EQ(p.Label, c.label) << c.args;
    EXPECT_FALSE(p.InsideProject || p.Internal || p.PausedOK || p.DenyReadOnly) << c.args;
    EXPECT_TRUE(p.Activity.empty()) << c.args;
  }
}

// One display, the frame it must yield, and one pixel traced to its point. The scale is the
// smallest of 1280 / W, 800 / H and 1. For 1512 x 982 that is 800 / 982, about 0.815, so the width
// is 1231.8, rounded to 1232.
struct FrameCase {
  Display display;
  double scale;
  int64_t width, height;
  std::vector<int64_t> pixel;
  cgPoint point;
};

TEST(ComputerFrameTest, ScalesDisplaysIntoTheScreenshotBox) {
  // A pixel stands for its centre, so the point is origin + (pixel + 0.5) / scale. On the 1440 x
  // 900 display the scale is 1 / 1.125, and pixel 10 gives -1440 + 10.5 * 1.125 = -1428.1875. The
  // laptop's last pixel would give 1231.5 * 982 / 800 = 1511.67, but the expected point is held to
  // W - 1 = 1511.
  const FrameCase cases[] = {
      // A Retina laptop: 1512 x 982 points at backing scale 2.
      {{1, 0, 0, 1512, 982, true},
       800.0 / 982,
       1232,
       800,
       {0, 0},
       {0.5 * 982 / 800, 0.5 * 982 / 800}},
      {{1, 0, 0, 1512, 982, true}, 800.0 / 982, 1232, 800, {1231, 799}, {1511, 981}},
      {{1, 0, 0, 1920, 1080, true}, 2.0 / 3, 1280, 720, {640, 360}, {960.75, 540.75}},
      {{1, 0, 0, 1024, 768, true}, 1, 1024, 768, {10, 20}, {10.5, 20.5}},
      // Left of and above the main display.
      {{2, -1440, -900, 1440, 900, false},
       1280.0 / 1440,
       1280,
       800,
       {10, 20},
       {-1428.1875, -876.9375}},
      {{2, -1440, 0, 2560, 1600, false}, 0.5, 1280, 800, {10, 20}, {-1419, 41}},
  };
  for (const FrameCase& c : cases) {
    // A new tool for each display, so that no frame remembered for scope s carries over into the
    // next row.
    testutil::TestPlatform fake;
    fake.screens = {c.display};
    ComputerTool tool(fake.platform());
    const frame f = tool.frameFor("s", -1);
    EXPECT_DOUBLE_EQ(f.scale, c.scale);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    const cgPoint p = tool.toScreen("s", c.pixel);
    EXPECT_DOUBLE_EQ(p.x, c.point.x) << c.display.W << " " << c.pixel[0];
    EXPECT_DOUBLE_EQ(p.y, c.point.y) << c.display.H << " " << c.pixel[1];
  }
}

// Valid pixels run from 0 up to, but not including, the width and height. The fake's default
// display yields a 1232 x 800 screenshot, so 1232 and 800 are the first values past the edge.
TEST(ComputerFrameTest, RefusesPointsOutsideTheScreenshot) {
  testutil::TestPlatform fake;
  ComputerTool tool(fake.platform());
  for (std::vector<int64_t> xy : {std::vector<int64_t>{1232, 0}, {0, 800}, {-1, 5}, {5, -1}}) {
    const ToolError e = testutil::raised([&] { tool.toScreen("s", xy); });
    EXPECT_EQ(e.Code, "invalid_arguments");
    EXPECT_EQ(e.Message,
              fmt::format("坐标 ({}, {}) 超出了截图范围（1232×800）。请先截图。", xy[0], xy[1]));
  }
}

TEST(ComputerFrameTest, ExplicitMonitorSwitchesTheScope) {
  testutil::TestPlatform fake;
  fake.screens = {{1, 0, 0, 1920, 1080, true}, {2, -1440, 0, 2560, 1600, false}};
  ComputerTool tool(fake.platform());
  auto ctx = background();
  // Naming monitor 1 stores the second display's frame for scope a. Its scale is 0.5, so pixel 10
  // becomes -1440 + 10.5 / 0.5 = -1419.
  tool.screenshot(ctx, "a", 1);
  // Scope a now converts through the second display; scope b still through the first.
  EXPECT_DOUBLE_EQ(tool.toScreen("a", {10, 20}).x, -1419);
  // The first display has scale 2 / 3, hence 10.5 * 1.5 = 15.75.
  EXPECT_DOUBLE_EQ(tool.toScreen("b", {10, 20}).x, 15.75);
  // Monitor -1 keeps the frame even when the displays change meanwhile.
  fake.screens = {{1, 0, 0, 1024, 768, true}};
  EXPECT_DOUBLE_EQ(tool.toScreen("a", {10, 20}).y, 41);
  // Scope b never chose a monitor, so its frame is worked out again from the current displays.
  EXPECT_EQ(tool.frameFor("b", -1).width, 1024);
}

// Monitor numbers start at 0, so 2 is past the end of two displays. That is a mistake in the
// arguments, while an empty or failing display list is reported as screen_unavailable.
TEST(ComputerFrameTest, MissingDisplays) {
  testutil::TestPlatform fake;
  fake.screens = {{1, 0, 0, 1920, 1080, true}, {2, -1440, 0, 2560, 1600, false}};
  ComputerTool tool(fake.platform());
  ToolError e = testutil::raised([&] { tool.frameFor("s", 2); });
  EXPECT_EQ(e.Code, "invalid_arguments");
  EXPECT_EQ(e.Message, "没有第 2 个显示器（共 2 个）。");
  fake.screens.clear();
  e = testutil::raised([&] { tool.frameFor("s", -1); });
  EXPECT_EQ(e.Code, "screen_unavailable");
  EXPECT_EQ(e.Message, "没有找到显示器。");
  // The display list is still empty here, so this also shows that the platform's own error text
  // takes precedence over the message for no displays.
  fake.displayError = "CGGetActiveDisplayList 出错（1001）";
  e = testutil::raised([&] { tool.frameFor("s", 0); });
  EXPECT_EQ(e.Code, "screen_unavailable");
  EXPECT_EQ(e.Message, fake.displayError);
}

}  // namespace
}  // namespace lumivar
