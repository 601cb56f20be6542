/*
 * Runs ComputerTool on a fake platform that records events, captures and pauses, and compares the
 * records with the expected ones. Nearly every test sends JSON arguments through Plan and then
 * Run, so parsing, serialization and the run functions are exercised together; the cancelled
 * hold_key test calls runInput directly to supply its own context. Frames and the button state
 * live in the tool, so they carry over between runs within a test but not between tests. A test
 * that needs other displays must therefore set them before its first screenshot.
 */
#include <gtest/gtest.h>

#include <thread>

#include "computer/computer_tool.h"
#include "computer/test_platform.h"
#include "testing/json_members.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

using Events = std::vector<std::string>;
using testutil::computerJob;
using testutil::member;

class ComputerRunTest : public ::testing::Test {
 protected:
  // The tests change the fake after the tool is built, and those changes reach the tool through
  // the functions it was given.
  void SetUp() override {
    // Scale 1, so that pixel [x, y] is the point (x + 0.5, y + 0.5).
    fake.screens = {Display{1, 0, 0, 1024, 768, true}};
    tool = std::make_unique<ComputerTool>(fake.platform());
  }
  // Runs after every test, so a test that leaves something unreleased fails without a check of its
  // own.
  void TearDown() override { EXPECT_EQ(fake.gfx.unreleased(), 0); }

  // Plans and runs in one call, so a failure of either stage leaves here as an exception. Calls
  // with the default scope share one stored frame.
  Result run(std::string_view args, std::string scope = "s1") {
    JobPtr job = computerJob(args, std::move(scope));
    return tool->Plan(job).Run(job->ctx);
  }
  // Does not tell whether planning or running refused; tests that care look at the recorded
  // events.
  ToolError refused(std::string_view args) {
    return testutil::raised([&] { run(args); });
  }

  // Declared before the tool so that it is destroyed after it.
  testutil::TestPlatform fake;
  std::unique_ptr<ComputerTool> tool;
};

TEST_F(ComputerRunTest, InputActionsSendTheirEventSequences) {
  // Turns off the pause and screenshot after the action. Each result then holds just ok and
  // action, and no 700 ms pause enters the record.
  const std::string sa = R"("screenshot_after": false)";
  struct Case {
    std::string args;
    Events want;
  };
  // The middle click and most scrolls give no coordinate, so no move is sent; the middle click
  // lands on the fake pointer at 100,100. The typed \r\n must become a single Return, and the
  // emoji one character of two units. The last case is the corner pixel, whose centre 1023.5,767.5
  // is held at 1023,767.
  const Case cases[] = {
      {R"({"action": "left_click", "coordinate": [10, 20], )" + sa + "}",
       {"move 10.5,20.5", "ldown 10.5,20.5 click=1 flags=0x0", "lup 10.5,20.5 click=1 flags=0x0"}},
      {R"({"action": "double_click", "coordinate": [10, 20], )" + sa + "}",
       {"move 10.5,20.5", "ldown 10.5,20.5 click=1 flags=0x0", "lup 10.5,20.5 click=1 flags=0x0",
        "ldown 10.5,20.5 click=2 flags=0x0", "lup 10.5,20.5 click=2 flags=0x0"}},
      {R"({"action": "triple_click", "coordinate": [1, 2], "text": "shift", )" + sa + "}",
       {"move 1.5,2.5", "key 56 down flags=0x20000", "ldown 1.5,2.5 click=1 flags=0x20000",
        "lup 1.5,2.5 click=1 flags=0x20000", "ldown 1.5,2.5 click=2 flags=0x20000",
        "lup 1.5,2.5 click=2 flags=0x20000", "ldown 1.5,2.5 click=3 flags=0x20000",
        "lup 1.5,2.5 click=3 flags=0x20000", "key 56 up flags=0x0"}},
      {R"({"action": "right_click", "coordinate": [1, 2], )" + sa + "}",
       {"move 1.5,2.5", "rdown 1.5,2.5 click=1 flags=0x0", "rup 1.5,2.5 click=1 flags=0x0"}},
      {R"({"action": "middle_click", "text": "cmd+alt", )" + sa + "}",
       {"key 55 down flags=0x100000", "key 58 down flags=0x180000",
        "mdown 100,100 click=1 flags=0x180000", "mup 100,100 click=1 flags=0x180000",
        "key 58 up flags=0x100000", "key 55 up flags=0x0"}},
      {R"({"action": "left_click_drag", "start_coordinate": [0, 0], "coordinate": [12, 24], )" +
           sa + "}",
       {"move 0.5,0.5", "ldown 0.5,0.5 click=1 flags=0x0", "drag 1.5,2.5", "drag 2.5,4.5",
        "drag 3.5,6.5", "drag 4.5,8.5", "drag 5.5,10.5", "drag 6.5,12.5", "drag 7.5,14.5",
        "drag 8.5,16.5", "drag 9.5,18.5", "drag 10.5,20.5", "drag 11.5,22.5", "drag 12.5,24.5",
        "lup 12.5,24.5 click=1 flags=0x0"}},
      {R"({"action": "scroll", "scroll_direction": "up", "scroll_amount": 2, "text": "cmd", )" +
           sa + "}",
       {"key 55 down flags=0x100000", "scroll v=3 h=0 flags=0x100000",
        "scroll v=3 h=0 flags=0x100000", "key 55 up flags=0x0"}},
      {R"({"action": "scroll", "scroll_direction": "down", "coordinate": [3, 4], "scroll_amount": 1, )" +
           sa + "}",
       {"move 3.5,4.5", "scroll v=-3 h=0 flags=0x0"}},
      {R"({"action": "scroll", "scroll_direction": "left", "scroll_amount": 1, "text": "shift", )" +
           sa + "}",
       {"key 56 down flags=0x20000", "scroll v=0 h=3 flags=0x20000", "key 56 up flags=0x0"}},
      {R"({"action": "scroll", "scroll_direction": "right", "scroll_amount": 1, "text": "ctrl", )" +
           sa + "}",
       {"key 59 down flags=0x40000", "scroll v=0 h=-3 flags=0x40000", "key 59 up flags=0x0"}},
      {R"({"action": "key", "text": "ctrl+c Return", )" + sa + "}",
       {"key 59 down flags=0x40000", "key 8 down flags=0x40000", "key 8 up flags=0x40000",
        "key 59 up flags=0x0", "key 36 down flags=0x0", "key 36 up flags=0x0"}},
      {R"({"action": "hold_key", "text": "shift+a", "duration": 0.5, )" + sa + "}",
       {"key 56 down flags=0x20000", "key 0 down flags=0x20000", "key 0 up flags=0x20000",
        "key 56 up flags=0x0"}},
      {R"({"action": "type", "text": "a\tb\r\n😀", )" + sa + "}",
       {"text a units=1 down", "text a units=1 up", "key 48 down flags=0x0", "key 48 up flags=0x0",
        "text b units=1 down", "text b units=1 up", "key 36 down flags=0x0", "key 36 up flags=0x0",
        "text 😀 units=2 down", "text 😀 units=2 up"}},
      {R"({"action": "mouse_move", "coordinate": [1023, 767], )" + sa + "}", {"move 1023,767"}},
  };
  for (const Case& c : cases) {
    // Only the events are cleared between cases. The pauses pile up, so the check after the loop
    // also proves that no case but hold_key slept.
    fake.gfx.clear();
    const Result r = run(c.args);
    EXPECT_EQ(fake.gfx.events(), c.want) << c.args;
    EXPECT_EQ(testutil::keys(r), (std::vector<std::string>{"ok", "action"})) << c.args;
  }
  // hold_key waited for its duration between pressing and releasing.
  EXPECT_EQ(fake.slept(), std::vector<Duration>{std::chrono::milliseconds(500)});
}

TEST_F(ComputerRunTest, MovesAreDragsWhileTheLeftButtonIsDown) {
  // The order matters, since each run depends on the button state the one before it left in the
  // tool.
  for (const char* args :
       {R"({"action": "left_mouse_down", "coordinate": [1, 1], "screenshot_after": false})",
        R"({"action": "mouse_move", "coordinate": [2, 2], "screenshot_after": false})",
        R"({"action": "left_mouse_up", "coordinate": [3, 3], "screenshot_after": false})",
        R"({"action": "mouse_move", "coordinate": [4, 4], "screenshot_after": false})"}) {
    run(args);
  }
  // The move to 3.5,3.5 belongs to left_mouse_up and is still a drag, because the button is
  // released only after it.
  EXPECT_EQ(fake.gfx.events(),
            (Events{"move 1.5,1.5", "ldown 1.5,1.5 click=1 flags=0x0", "drag 2.5,2.5",
                    "drag 3.5,3.5", "lup 3.5,3.5 click=1 flags=0x0", "move 4.5,4.5"}));
}

TEST_F(ComputerRunTest, RefusalsBeforeAnyEvent) {
  struct Case {
    std::string args;
    std::string code;
    std::string message;
  };
  // The coordinates sit just past the exclusive limits, 1024 and 768. The drag has a valid start
  // and a bad end, so it shows that both are checked before the first move. The durations 11 and
  // 31 fail only when run, and both zoom regions are 3 pixels wide, the second after clipping.
  const Case cases[] = {
      {R"({"action": "left_click", "coordinate": [1024, 5]})", "invalid_arguments",
       "坐标 (1024, 5) 超出了截图范围（1024×768）。请先截图。"},
      {R"({"action": "left_click_drag", "start_coordinate": [1, 1], "coordinate": [5, 768]})",
       "invalid_arguments", "坐标 (5, 768) 超出了截图范围（1024×768）。请先截图。"},
      {R"({"action": "mouse_move", "coordinate": [-1, 0]})", "invalid_arguments",
       "坐标 (-1, 0) 超出了截图范围（1024×768）。请先截图。"},
      {R"({"action": "hold_key", "text": "shift", "duration": 11})", "invalid_arguments",
       "参数 duration 应在 0 到 10 秒之间。"},
      {R"({"action": "wait", "duration": 31})", "invalid_arguments",
       "参数 duration 应在 0 到 30 秒之间。"},
      {R"({"action": "zoom", "region": [10, 10, 13, 100]})", "invalid_arguments",
       "zoom 的区域太小。"},
      {R"({"action": "zoom", "region": [1021, 0, 1100, 100]})", "invalid_arguments",
       "zoom 的区域太小。"},
  };
  for (const Case& c : cases) {
    const ToolError e = refused(c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  // Nothing is cleared in the loop, so these three checks cover all the cases at once.
  EXPECT_TRUE(fake.gfx.events().empty());
  EXPECT_TRUE(fake.captured().empty());
  EXPECT_TRUE(fake.slept().empty());
}

TEST_F(ComputerRunTest, ScrollAmountIsCheckedAfterThePointerMoved) {
  const ToolError e = refused(
      R"({"action": "scroll", "scroll_direction": "up", "coordinate": [1, 1], "scroll_amount": 31})");
  EXPECT_EQ(e.Message, "参数 scroll_amount 应在 1 到 30 之间。");
  // The move is recorded although the action failed, which pins the order: pointer first, then the
  // amount. No scroll event follows.
  EXPECT_EQ(fake.gfx.events(), Events{"move 1.5,1.5"});
}

TEST_F(ComputerRunTest, MissingPermissions) {
  fake.inputDenied = "no input";
  fake.screenDenied = "no screen";
  // Both permissions are missing, yet input is the one reported, since it is checked before
  // anything that needs the screen.
  ToolError e = refused(R"({"action": "type", "text": "hi"})");
  EXPECT_EQ(e.Code, "accessibility_permission");
  EXPECT_EQ(e.Message, "no input");
  e = refused(R"({"action": "screenshot"})");
  EXPECT_EQ(e.Code, "screen_permission");
  EXPECT_EQ(e.Message, "no screen");
  // The region is large enough to pass the size check, so only the permission can refuse it.
  e = refused(R"({"action": "zoom", "region": [0, 0, 50, 50]})");
  EXPECT_EQ(e.Code, "screen_permission");
  EXPECT_TRUE(fake.gfx.events().empty());
  EXPECT_TRUE(fake.captured().empty());
  // The pointer position needs no screen permission.
  EXPECT_EQ(member(run(R"({"action": "cursor_position"})"), "x"), "100");
  // With input allowed, an action whose screenshot fails still succeeds, with a note.
  fake.inputDenied.clear();
  // No screenshot_after is given, so the run goes on to a screenshot, which the still missing
  // screen permission refuses.
  const Result r = run(R"({"action": "key", "text": "a"})");
  EXPECT_EQ(member(r, "ok"), "true");
  EXPECT_EQ(member(r, "note"), R"("操作已完成，但无法截图：no screen")");
  EXPECT_EQ(member(r, "action"), R"("key")");
}

TEST_F(ComputerRunTest, ScreenshotScalesTheCaptureToTheFrame) {
  // The first display is limited by its height: 800 / 982 is about 0.8147, and 1512 times that
  // rounds to 1232.
  fake.screens = {Display{7, 0, 0, 1512, 982, true}, Display{8, 1512, 0, 1920, 1080, false}};
  const Result r = run(R"({"action": "screenshot"})");
  EXPECT_EQ(fake.captured(), Events{"display 0"});
  EXPECT_EQ(member(r, "ok"), "true");
  EXPECT_EQ(member(r, "image_type"), R"("image/jpeg")");
  // One width describes the encoded image and the other the frame; they must agree for coordinates
  // read off the picture to be right.
  for (const char* k : {"image_width", "width"}) EXPECT_EQ(member(r, k), "1232") << k;
  for (const char* k : {"image_height", "height"}) EXPECT_EQ(member(r, k), "800") << k;
  EXPECT_EQ(member(r, "monitor"), "0");
  EXPECT_EQ(member(r, "monitors"), "2");
  EXPECT_EQ(member(r, "note"), R"("坐标以这张截图为准（左上角 0,0，宽 1232，高 800）。")");
  const std::string* image = r.find("image")->asString();
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->starts_with("/9j/"));  // base64 of a JPEG's first bytes

  // After an input action the screenshot follows a 700 ms pause, with the action named.
  const Result after = run(R"({"action": "mouse_move", "coordinate": [5, 5]})");
  // The plain screenshot before it added no pause, so this is the only one on record.
  EXPECT_EQ(fake.slept(), std::vector<Duration>{std::chrono::milliseconds(700)});
  EXPECT_EQ(member(after, "width"), "1232");
  EXPECT_EQ(member(after, "action"), R"("mouse_move")");
}

TEST_F(ComputerRunTest, FailedCaptureStillSwitchesTheScope) {
  fake.screens = {Display{1, 0, 0, 1024, 768, true}, Display{2, -1440, 0, 2560, 1600, false}};
  fake.captureError = "screencapture：exit status 1 boom";
  const ToolError e = refused(R"({"action": "screenshot", "monitor": 1})");
  EXPECT_EQ(e.Code, "screenshot_failed");
  EXPECT_EQ(e.Message, "截图失败：screencapture：exit status 1 boom");
  // The second display gets scale 0.5, so pixel 10 is 10.5 / 0.5 - 1440 = -1419. Had the frame not
  // been stored, the first display would have answered 10.5.
  EXPECT_DOUBLE_EQ(tool->toScreen("s1", {10, 20}).x, -1419);
  EXPECT_EQ(fake.captured(), Events{"display 1"});
}

TEST_F(ComputerRunTest, ZoomClipsAndOrdersTheRegion) {
  fake.screens = {Display{1, 100, 50, 2560, 1600, true}};  // scale 0.5
  // The corners are given in reverse order, and no screenshot came before, so the frame is worked
  // out from the first display.
  Result r = run(R"({"action": "zoom", "region": [100, 50, 20, 10]})");
  EXPECT_EQ(member(r, "region"), "[20,10,100,50]");
  EXPECT_EQ(member(r, "image_width"), "320");  // 160 points at backing scale 2
  EXPECT_EQ(member(r, "note"), R"("这是放大图，点击时仍使用完整截图的坐标。")");
  // Reaches past all four sides and is cut back to the whole 1280 x 800 screenshot.
  r = run(R"({"action": "zoom", "region": [-50, -50, 2000, 2000]})");
  EXPECT_EQ(member(r, "region"), "[0,0,1280,800]");
  EXPECT_EQ(member(r, "image_width"), "1280");  // fitted into 1280 x 800
  // For the first region the left edge is 20 / 0.5 + 100 = 140 and the width 80 / 0.5 = 160. The
  // second covers the entire display, starting at its origin 100,50.
  EXPECT_EQ(fake.captured(), (Events{"rect 140,70,160,80", "rect 100,50,2560,1600"}));
}

TEST_F(ComputerRunTest, CursorPosition) {
  fake.screens = {Display{1, 0, 0, 1512, 982, true}, Display{2, -1440, -900, 1440, 900, false}};
  struct Case {
    CursorLocation at;
    std::string x, note;
  };
  // 100 scales to 81.47 and truncates to 81. The point -5,-5 lies on the second display, but the
  // frame is of the first. The unread pointer holds 0,0, which would be inside, so its note comes
  // from the read flag alone.
  const Case cases[] = {
      {{true, 100, 100}, "81", "<absent>"},
      {{true, 1511.9, 0}, "1231", "<absent>"},
      {{true, 1512, 0}, "<absent>", R"("鼠标不在当前截图的显示器上。")"},
      {{true, -5, -5}, "<absent>", R"("鼠标不在当前截图的显示器上。")"},
      {{false, 0, 0}, "<absent>", R"("鼠标不在当前截图的显示器上。")"},
  };
  for (const Case& c : cases) {
    fake.cursor = c.at;
    const Result r = run(R"({"action": "cursor_position"})");
    EXPECT_EQ(member(r, "x"), c.x) << c.at.x;
    EXPECT_EQ(member(r, "note"), c.note) << c.at.x;
  }
}

TEST_F(ComputerRunTest, WaitSleepsThenTakesAScreenshot) {
  const Result r = run(R"({"action": "wait", "duration": 2.5})");
  // A single pause: wait is a read action and does not add the 700 ms that follow an input action.
  EXPECT_EQ(fake.slept(), std::vector<Duration>{std::chrono::milliseconds(2500)});
  EXPECT_EQ(member(r, "width"), "1024");
}

TEST_F(ComputerRunTest, CancelledHoldKeyStillReleases) {
  ContextPtr ctx = withCancel(background());
  // Cancelled before the run starts, so every wait in it ends at once.
  ctx->cancel();
  const ComputerAction hold =
      parseComputerAction(Args(*json::tryParse(R"({"action": "hold_key", "text": "cmd"})")));
  // The hold itself does not raise; Cancelled comes from the pause before the screenshot, which
  // this step keeps by default.
  EXPECT_THROW(tool->runInput(ctx, "s1", std::get<InputStep>(hold)), Cancelled);
  EXPECT_EQ(fake.gfx.events(), (Events{"key 55 down flags=0x100000", "key 55 up flags=0x0"}));
}

TEST_F(ComputerRunTest, CancelledTypeStopsWithin25CodePoints) {
  JobPtr job = computerJob(R"({"action": "type", "text": ")" + std::string(20000, 'x') + R"("})");
  const ActionPlan plan = tool->Plan(job);
  int typed = 0;
  // Counts the 2 ms pauses as typed characters, one for each, and cancels from within the run at
  // the 1000th.
  fake.onPause = [&](Duration d) {
    if (d == std::chrono::milliseconds(2) && ++typed == 1000) job->ctx->cancel();
  };
  EXPECT_THROW(plan.Run(job->ctx), Cancelled);
  // The context is looked at every 25 code points, so at most 25 more may follow: 1000 + 25.
  EXPECT_LE(typed, 1025);
  // Two events for each character, so the stop never falls between a press and its release.
  EXPECT_EQ(fake.gfx.events().size(), 2u * typed);
}

TEST_F(ComputerRunTest, TwoJobsNeverInterleave) {
  // Real pauses, so that unserialized runs would mix their events.
  fake.onPause = [](Duration) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
  auto typeJob = [](char c) {
    return computerJob(R"({"action": "type", "screenshot_after": false, "text": ")" +
                       std::string(60, c) + R"("})");
  };
  JobPtr a = typeJob('a');
  JobPtr b = typeJob('b');
  // Both plans exist before either thread starts, so only the run functions compete.
  const ActionPlan pa = tool->Plan(a);
  const ActionPlan pb = tool->Plan(b);
  std::thread ta([&] { pa.Run(a->ctx); });
  std::thread tb([&] { pb.Run(b->ctx); });
  ta.join();
  tb.join();
  const Events ev = fake.gfx.events();
  // Two jobs of 60 characters with a press and a release each: 2 * 60 * 2.
  ASSERT_EQ(ev.size(), 240u);
  int switches = 0;
  // The first six characters are "text a" or "text b", so a change of prefix marks a change of
  // job. Exactly one change means that one job finished before the other began, whichever came
  // first.
  for (size_t i = 1; i < ev.size(); ++i) switches += ev[i].substr(0, 6) != ev[i - 1].substr(0, 6);
  EXPECT_EQ(switches, 1);
}

}  // namespace
}  // namespace lumivar
