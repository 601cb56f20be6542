// ComputerTool on the simulated Mac: the real bindings, display list and
// capture tool, with the events read back from events.jsonl; the action
// sequences go through the agent's dispatch. Bindings and
// prompts happen once per process, so the scenarios run in a child process
// (ComputerSimChild.*) on the root and simulation folder the parent made; the
// parent then reads what the fakes recorded, the leaks line included.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "computer/computer_tool.h"
#include "computer/registration.h"
#include "computer/test_platform.h"
#include "engine/dispatch.h"
#include "fakes/sim_mac.h"
#include "platform/locations.h"
#include "testing/child_test.h"
#include "testing/json_members.h"
#include "testing/recording_ui.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

using Events = std::vector<std::string>;
using std::chrono::milliseconds;
using testutil::computerJob;
using testutil::member;

// Main 1512 x 982 at scale 2; 1920 x 1080 to its right; 1440 x 900 left of
// and above it (screenshot scale 8/9, so pixel p is point (p + 0.5) * 1.125
// from the display's origin).
constexpr const char* kThreeDisplays = R"({"displays": [
  {"id": 1, "x": 0, "y": 0, "width": 1512, "height": 982, "scale": 2, "main": true},
  {"id": 2, "x": 1512, "y": 0, "width": 1920, "height": 1080, "scale": 1},
  {"id": 3, "x": -1440, "y": -900, "width": 1440, "height": 900, "scale": 2}]})";

// Needs LUMIVAR_SIM_DIR in the environment: getenv's result goes straight into a string, which
// must not be built from a null pointer.
std::string simFile(const char* name) {
  return std::string(std::getenv("LUMIVAR_SIM_DIR")) + "/" + name;
}

// Recorded positions and those worked out in the tests both pass through here, so they compare as
// text rounded the same way: -1439.4375 becomes -1439.44 on either side.
std::string point(double x, double y) { return fmt::format("{:.2f},{:.2f}", x, y); }

// -1 stands for a member that is missing or not a number. It keeps an absent value from passing as
// zero: expectNoLeaks wants 0 and would get -1.
double num(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->toDouble() ? *m->toDouble() : -1;
}

// One line of events.jsonl in the form RecordingGraphics writes, points to
// two decimals.
std::string render(const json::Value& e) {
  const int type = static_cast<int>(num(e, "type"));
  const auto flags = static_cast<uint64_t>(num(e, "flags"));
  const std::string at = point(num(e, "x"), num(e, "y"));
  const int click = static_cast<int>(num(e, "click_state"));
  switch (type) {
    case 10:
    case 11:
      // A key event that carries text is printed by its text, without keycode or flags. For cmd+é
      // the held modifier therefore shows only in the key 55 lines around it.
      if (const json::Value* t = e.find("text")) {
        return fmt::format("text {} units={} {}", *t->asString(), num(e, "utf16_units"),
                           type == 10 ? "down" : "up");
      }
      return fmt::format("key {} {} flags={:#x}", num(e, "keycode"), type == 10 ? "down" : "up",
                         flags);
    case 5:
      return "move " + at;
    case 6:
      return "drag " + at;
    case 22: {
      // The first wheel is printed as vertical, the second as horizontal: scrolling up gives 3 and
      // 0, scrolling left 0 and 3.
      const json::Array& w = *e.find("wheel")->asArray();
      return fmt::format("scroll v={} h={} flags={:#x}", *w[0].toDouble(), *w[1].toDouble(), flags);
    }
    default: {
      static const std::map<int, const char*> names = {{1, "ldown"}, {2, "lup"},    {3, "rdown"},
                                                       {4, "rup"},   {25, "mdown"}, {26, "mup"}};
      // at() throws for a type that is not in the table, so an event of an unexpected kind fails
      // the test.
      return fmt::format("{} {} click={} flags={:#x}", names.at(type), at, click, flags);
    }
  }
}

// The events posted since the last call.
class EventLog {
 public:
  // Reads the whole file again and skips the seen_ lines that earlier calls returned: after a
  // click gave 3 lines, the next call starts with the fourth. A missing file gives an empty list.
  // A test that wants only new events must keep one EventLog, since a new one starts at the first
  // line.
  Events next() {
    Events out;
    std::error_code ec;
    if (!std::filesystem::exists(simFile("events.jsonl"), ec)) return out;
    const std::string text = testutil::readAll(simFile("events.jsonl"));
    size_t at = 0, line = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // A last line without a newline is taken as complete, so call this only when no action is
      // still writing.
      if (end == std::string::npos) end = text.size();
      if (line++ >= seen_)
        out.push_back(render(*json::tryParse(std::string_view(text).substr(at, end - at))));
      at = end + 1;
    }
    seen_ += out.size();
    return out;
  }

 private:
  size_t seen_ = 0;
};

// The real platform with pauses and waits that take no time.
ComputerPlatform fastPlatform(std::function<void(Duration)> onPause = [](Duration) {}) {
  ComputerPlatform p;
  p.input = Input(std::move(onPause));
  // Keeps the contract of sleep without waiting: true means the full time counts as passed, false
  // that the context has ended.
  p.sleep = [](const ContextPtr& ctx, Duration) { return !ctx->done(); };
  return p;
}

// Plans and runs without the agent, so a ToolError leaves as an exception that testutil::raised
// can catch. Through Dispatcher::run the same failure comes back as a result with a code.
Result run(ComputerTool& tool, std::string_view args, std::string scope = "s1") {
  JobPtr job = computerJob(args, std::move(scope));
  return tool.Plan(job).Run(job->ctx);
}

// Jobs through the agent's registry and pipeline (no permission layer, so
// every plan runs), as the job loop hands them over.
class Dispatcher {
 public:
  Dispatcher() { registerComputerTools(agent_, fastPlatform()); }
  // Every job has the scope s1, so the frame of one screenshot stays in force for the coordinates
  // of later calls. That is how a click after the screenshot of monitor 1 lands on that display
  // without naming it.
  Result run(std::string_view args) {
    JobPtr job = agent_.newJob(json::Value(json::Object{{"id", "job-" + std::to_string(++jobs_)},
                                                        {"tool", "mac_computer"},
                                                        {"scope", "s1"},
                                                        {"arguments", *json::tryParse(args)}}));
    return *execute(agent_, job).result;
  }

 private:
  static Agent::Options options() {
    Agent::Options o;
    o.origin = "http://127.0.0.1:1/";
    o.token = "tttttttttttttttttttttttt";
    o.ui = std::make_shared<testutil::RecordingUI>();
    return o;
  }
  Agent agent_{options()};
  int jobs_ = 0;
};

// The blue of the screenshot's centre: the fake draws display i with blue
// 64 + 48 i.
int centreBlue(const Result& r) {
  const std::string& b64 = *r.find("image")->asString();
  std::string jpeg(b64.size(), '\0');
  // EVP_DecodeBlock writes 3 bytes for each 4 characters and counts padding as zero bytes, so up
  // to two zeros can follow the end of the JPEG. The buffer is as long as the base64 text and so
  // large enough. Bad input returns -1, which the resize below turns into an empty string.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  jpeg.resize(static_cast<size_t>(std::max(n, 0)));
  const Image img = std::get<Image>(decodeJPEG(jpeg));
  // Four bytes a pixel with blue at offset 2. In a 1280 x 720 image the centre is row 360, column
  // 640: pixel 461440, byte 1845762.
  return img.pixels[(static_cast<size_t>(img.height / 2) * img.width + img.width / 2) * 4 + 2];
}

// Call this before anything loads the frameworks: they are opened under the platform root and
// bound once per process, so a root set later would have no effect on them.
void useParentRoot() { setPlatformRootForTesting(std::getenv("LUMIVAR_TEST_ROOT")); }

TEST(ComputerSimChild, Actions) {
  LUMIVAR_CHILD_TEST_ONLY();
  useParentRoot();
  Dispatcher tool;
  EventLog log;

  // The main display: a 3024 x 1964 capture becomes the 1232 x 800 screenshot.
  Result r = tool.run(R"({"action": "screenshot"})");
  EXPECT_EQ(member(r, "width"), "1232");
  EXPECT_EQ(member(r, "image_width"), "1232");
  EXPECT_EQ(member(r, "image_height"), "800");
  EXPECT_EQ(member(r, "monitors"), "3");
  // The blue value tells which display was captured: 64, 112 or 160 for monitors 0 to 2. The
  // tolerance of 4 allows for JPEG loss and is far below the step of 48.
  EXPECT_NEAR(centreBlue(r), 64, 4);
  // The scale is 800 / 982, so one pixel is 1.2275 points. The click goes to the pixel's middle:
  // 100.5 * 1.2275 = 123.36 and 200.5 * 1.2275 = 246.11.
  tool.run(R"({"action": "left_click", "coordinate": [100, 200], "screenshot_after": false})");
  EXPECT_EQ(log.next(), (Events{"move 123.36,246.11", "ldown 123.36,246.11 click=1 flags=0x0",
                                "lup 123.36,246.11 click=1 flags=0x0"}));

  // The display to the right, at scale 2/3.
  r = tool.run(R"({"action": "screenshot", "monitor": 1})");
  EXPECT_EQ(member(r, "width") + "x" + member(r, "height"), "1280x720");
  EXPECT_NEAR(centreBlue(r), 112, 4);
  // One pixel is 1.5 points here: 640.5 * 1.5 = 960.75, plus the display's left edge at 1512,
  // gives 2472.75, and 360.5 * 1.5 = 540.75. Without the edge added the click would land on the
  // main display.
  tool.run(R"({"action": "left_click", "coordinate": [640, 360], "screenshot_after": false})");
  EXPECT_EQ(log.next(), (Events{"move 2472.75,540.75", "ldown 2472.75,540.75 click=1 flags=0x0",
                                "lup 2472.75,540.75 click=1 flags=0x0"}));

  // The display left of and above the main one.
  r = tool.run(R"({"action": "screenshot", "monitor": 2})");
  EXPECT_EQ(member(r, "width") + "x" + member(r, "height"), "1280x800");
  EXPECT_NEAR(centreBlue(r), 160, 4);
  auto P = [](double px, double py) {
    return point((px + 0.5) * 1.125 - 1440, (py + 0.5) * 1.125 - 900);
  };
  const std::string p = P(8, 16);
  Events drag = {"move " + P(0, 0), "ldown " + P(0, 0) + " click=1 flags=0x0"};
  // Twelve equal steps: 96 pixels are 108 points, 9 a step, and 48 pixels are 54 points, 4.5 a
  // step. The twelfth reaches -1331.4375, -845.4375, which is P(96, 48), so the release needs no
  // further move.
  for (int i = 1; i <= 12; ++i)
    drag.push_back("drag " + point(-1439.4375 + 9 * i, -899.4375 + 4.5 * i));
  drag.push_back("lup " + P(96, 48) + " click=1 flags=0x0");
  struct Case {
    std::string args;
    // The whole list is compared, so one event too many or too few fails the case. A modifier adds
    // its flag when pressed and takes it off when released, in reverse order: cmd gives 0x100000,
    // shift makes it 0x120000, then it falls back to 0x100000 and 0x0. In typed text \r\n is a
    // single key 36, and 😀 is one press and release carrying two UTF-16 units.
    Events want;
  };
  // The cases depend on their order, since they share one tool. left_mouse_down leaves the button
  // held, so the moves of the next two cases are drags, and the mouse_move after left_mouse_up is
  // a plain move again. The last case clicks at pixel (8, 16) because the first scroll put the
  // pointer there and no later case moves it.
  const Case cases[] = {
      {R"("double_click", "coordinate": [8, 16], "text": "cmd")",
       {"move " + p, "key 55 down flags=0x100000", "ldown " + p + " click=1 flags=0x100000",
        "lup " + p + " click=1 flags=0x100000", "ldown " + p + " click=2 flags=0x100000",
        "lup " + p + " click=2 flags=0x100000", "key 55 up flags=0x0"}},
      {R"("triple_click", "coordinate": [8, 16])",
       {"move " + p, "ldown " + p + " click=1 flags=0x0", "lup " + p + " click=1 flags=0x0",
        "ldown " + p + " click=2 flags=0x0", "lup " + p + " click=2 flags=0x0",
        "ldown " + p + " click=3 flags=0x0", "lup " + p + " click=3 flags=0x0"}},
      {R"("right_click", "coordinate": [8, 16])",
       {"move " + p, "rdown " + p + " click=1 flags=0x0", "rup " + p + " click=1 flags=0x0"}},
      {R"("middle_click", "coordinate": [8, 16])",
       {"move " + p, "mdown " + p + " click=1 flags=0x0", "mup " + p + " click=1 flags=0x0"}},
      {R"("left_click_drag", "start_coordinate": [0, 0], "coordinate": [96, 48])", drag},
      {R"("left_mouse_down", "coordinate": [8, 16])",
       {"move " + p, "ldown " + p + " click=1 flags=0x0"}},
      {R"("mouse_move", "coordinate": [9, 17])", {"drag " + P(9, 17)}},
      {R"("left_mouse_up", "coordinate": [10, 18])",
       {"drag " + P(10, 18), "lup " + P(10, 18) + " click=1 flags=0x0"}},
      {R"("mouse_move", "coordinate": [11, 19])", {"move " + P(11, 19)}},
      {R"("scroll", "coordinate": [8, 16], "scroll_direction": "up", "scroll_amount": 2, "text": "shift")",
       {"move " + p, "key 56 down flags=0x20000", "scroll v=3 h=0 flags=0x20000",
        "scroll v=3 h=0 flags=0x20000", "key 56 up flags=0x0"}},
      {R"("scroll", "scroll_direction": "down", "scroll_amount": 1, "text": "ctrl")",
       {"key 59 down flags=0x40000", "scroll v=-3 h=0 flags=0x40000", "key 59 up flags=0x0"}},
      {R"("scroll", "scroll_direction": "left", "scroll_amount": 1, "text": "alt")",
       {"key 58 down flags=0x80000", "scroll v=0 h=3 flags=0x80000", "key 58 up flags=0x0"}},
      {R"("scroll", "scroll_direction": "right", "scroll_amount": 1, "text": "cmd+shift")",
       {"key 55 down flags=0x100000", "key 56 down flags=0x120000",
        "scroll v=0 h=-3 flags=0x120000", "key 56 up flags=0x100000", "key 55 up flags=0x0"}},
      {R"("key", "text": "ctrl+c cmd+é")",
       {"key 59 down flags=0x40000", "key 8 down flags=0x40000", "key 8 up flags=0x40000",
        "key 59 up flags=0x0", "key 55 down flags=0x100000", "text é units=1 down",
        "text é units=1 up", "key 55 up flags=0x0"}},
      {R"("hold_key", "text": "shift+a", "duration": 0.2)",
       {"key 56 down flags=0x20000", "key 0 down flags=0x20000", "key 0 up flags=0x20000",
        "key 56 up flags=0x0"}},
      {R"("type", "text": "a\tb\r\n😀")",
       {"text a units=1 down", "text a units=1 up", "key 48 down flags=0x0", "key 48 up flags=0x0",
        "text b units=1 down", "text b units=1 up", "key 36 down flags=0x0", "key 36 up flags=0x0",
        "text 😀 units=2 down", "text 😀 units=2 up"}},
      // Without a coordinate a click goes where the pointer is, without moving it.
      {R"("left_click")",
       {"ldown " + P(8, 16) + " click=1 flags=0x0", "lup " + P(8, 16) + " click=1 flags=0x0"}},
  };
  for (const Case& c : cases) {
    // args begins with the bare value of the action, which completes the object opened here.
    // Screenshots are off so that the parent's count of captures stays at four.
    const Result done = tool.run(R"({"screenshot_after": false, "action": )" + c.args + "}");
    EXPECT_EQ(member(done, "ok"), "true") << c.args;
    EXPECT_EQ(log.next(), c.want) << c.args;
  }

  // Outside the screenshot: refused before anything is sent.
  for (const char* args :
       {R"({"action": "left_click", "coordinate": [1280, 0]})",
        R"({"action": "left_click_drag", "start_coordinate": [0, 0], "coordinate": [0, 800]})"}) {
    // Valid pixels end at 1279 and 799, so 1280 and 800 are the first values outside. The drag's
    // start is valid: its end has to be checked before the press, or the log would hold a move and
    // a button press.
    EXPECT_EQ(member(tool.run(args), "code"), R"("invalid_arguments")") << args;
  }
  EXPECT_TRUE(log.next().empty());

  // A screenshot after the action comes from the scope's display.
  r = tool.run(R"({"action": "mouse_move", "coordinate": [1, 1]})");
  EXPECT_EQ(member(r, "action"), R"("mouse_move")");
  // Monitor 2 is the index of the display with id 3, the last one this scope took a screenshot of.
  // With screenshot_after left out the capture is made, the fourth that the parent counts.
  EXPECT_EQ(member(r, "monitor"), "2");
  log.next();
}

TEST(ComputerSimChild, CancelAndTurns) {
  LUMIVAR_CHILD_TEST_ONLY();
  useParentRoot();
  EventLog log;
  {
    JobPtr job = computerJob(R"({"action": "type", "text": ")" + std::string(20000, 'x') + R"("})");
    int typed = 0;
    ComputerTool tool(fastPlatform([&](Duration d) {
      // Typing makes one pause of 2 ms for each character, so counting these pauses counts
      // characters. The job is cancelled from inside the pause of the thousandth.
      if (d == milliseconds(2) && ++typed == 1000) job->ctx->cancel();
    }));
    EXPECT_THROW(tool.Plan(job).Run(job->ctx), Cancelled);
    // The context is looked at once in 25 characters, so at most 25 more can go out after the
    // cancel at 1000.
    EXPECT_LE(typed, 1025);
    // A press and a release for each character: the number would be odd if typing had stopped
    // between the two.
    EXPECT_EQ(log.next().size(), 2u * typed);
  }
  // Real pauses, so that unserialized runs would mix their events.
  ComputerTool tool(
      fastPlatform([](Duration) { std::this_thread::sleep_for(std::chrono::microseconds(300)); }));
  auto typeJob = [](char c) {
    return computerJob(R"({"action": "type", "screenshot_after": false, "text": ")" +
                       std::string(40, c) + R"("})");
  };
  JobPtr a = typeJob('a'), b = typeJob('b');
  // Both plans are made before either thread starts, so the threads contend over the runs alone.
  const ActionPlan pa = tool.Plan(a), pb = tool.Plan(b);
  std::thread ta([&] { pa.Run(a->ctx); });
  std::thread tb([&] { pb.Run(b->ctx); });
  // Both joins must come before the log is read, or events could still be missing. The threads
  // also use the plans and jobs by reference.
  ta.join();
  tb.join();
  const Events ev = log.next();
  // Two jobs of 40 characters, each a press and a release: 2 * 40 * 2 = 160.
  ASSERT_EQ(ev.size(), 160u);
  int switches = 0;
  // The first six characters of a line are "text a" or "text b". A single change means that all 80
  // events of one job came before those of the other, whichever went first; mixed runs would give
  // more.
  for (size_t i = 1; i < ev.size(); ++i) switches += ev[i].substr(0, 6) != ev[i - 1].substr(0, 6);
  EXPECT_EQ(switches, 1);
}

TEST(ComputerSimChild, WithoutAccess) {
  LUMIVAR_CHILD_TEST_ONLY();
  useParentRoot();
  ComputerTool tool(fastPlatform());
  // The second round comes after the prompts that happen once per process. It must raise the same
  // errors again, while the parent still finds one prompt and one opened pane for each permission.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ToolError e = testutil::raised([&] { run(tool, R"({"action": "key", "text": "cmd+q"})"); });
    EXPECT_EQ(e.Code, "accessibility_permission");
    EXPECT_NE(e.Message.find("辅助功能"), std::string::npos) << e.Message;
    e = testutil::raised([&] { run(tool, R"({"action": "screenshot"})"); });
    EXPECT_EQ(e.Code, "screen_permission");
    EXPECT_NE(e.Message.find("屏幕录制"), std::string::npos) << e.Message;
  }
  // A new EventLog starts at the first line of the file, so this covers both rounds.
  EXPECT_TRUE(EventLog().next().empty());
}

TEST(ComputerSimChild, WithoutFrameworks) {
  LUMIVAR_CHILD_TEST_ONLY();
  useParentRoot();
  ComputerTool tool(fastPlatform());
  // The stored outcome of the one load in this process. The tool's calls fail with the same text,
  // so the messages below can be compared for equality.
  const GraphicsStatus loaded = loadGraphics();
  ASSERT_FALSE(loaded.ok());
  struct Case {
    const char* args;
    const char* code;
  };
  // The message is the same in all three cases; the code follows what the action needed: the
  // screen, the pointer's position or input.
  for (const Case& c : {Case{R"({"action": "screenshot"})", "screen_permission"},
                        Case{R"({"action": "cursor_position"})", "screen_unavailable"},
                        Case{R"({"action": "type", "text": "hi"})", "accessibility_permission"}}) {
    const ToolError e = testutil::raised([&] { run(tool, c.args); });
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, loaded.error()) << c.args;
  }
}

testutil::ChildRun runIn(testutil::SimMac& sim, const std::string& child) {
  // child is the bare name of a ComputerSimChild test; useParentRoot reads the root passed here.
  return testutil::runChildTest("ComputerSimChild." + child,
                                {"LUMIVAR_TEST_ROOT=" + sim.root().path().string()});
}

void expectNoLeaks(testutil::SimMac& sim) {
  const auto leaks = sim.calls("leaks");
  // When the line is missing this leaves only the helper, before leaks[0] is read from an empty
  // list; the calling test goes on, already marked as failed.
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(num(leaks[0], "events"), 0) << "every created event was released";
  EXPECT_EQ(num(leaks[0], "pools"), 0);
}

TEST(ComputerSim, ActionsOnThreeDisplays) {
  testutil::SimMac sim(kThreeDisplays);
  const auto child = runIn(sim, "Actions");
  ASSERT_TRUE(child.passed) << child.output;
  expectNoLeaks(sim);
  const auto shots = sim.execs("screencapture");
  // Three screenshots asked for and one after the last mouse_move. The refused actions and the
  // cases with screenshot_after false add none.
  ASSERT_EQ(shots.size(), 4u);
  // The -D argument counts from 1, so monitors 0, 1, 2 and again 2 appear as 1, 2, 3 and 3.
  const std::string displays[] = {"1", "2", "3", "3"};
  for (size_t i = 0; i < shots.size(); ++i) {
    // Six fixed arguments and the output path. This is checked first because the next line takes
    // everything but the last element.
    ASSERT_EQ(shots[i].size(), 7u);
    EXPECT_EQ(std::vector<std::string>(shots[i].begin(), shots[i].end() - 1),
              (std::vector<std::string>{"-x", "-t", "jpg", "-C", "-D", displays[i]}));
    EXPECT_TRUE(shots[i].back().ends_with("/shot.jpg")) << shots[i].back();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(shots[i].back()).parent_path()))
        << "the capture's folder is removed";
  }
}

TEST(ComputerSim, CancelledTypingAndTwoJobs) {
  testutil::SimMac sim;
  const auto child = runIn(sim, "CancelAndTurns");
  ASSERT_TRUE(child.passed) << child.output;
  // Cancelled leaves the typing as an exception, so this also checks that the events made up to
  // then were released.
  expectNoLeaks(sim);
}

TEST(ComputerSim, NoEventsWithoutAccessAndOnePromptEach) {
  testutil::SimMac sim(R"({"screen_access": false, "input_access": false})");
  const auto child = runIn(sim, "WithoutAccess");
  ASSERT_TRUE(child.passed) << child.output;
  EXPECT_EQ(sim.calls("CGRequestScreenCaptureAccess").size(), 1u);
  const auto prompts = sim.calls("AXIsProcessTrustedWithOptions");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(member(prompts[0], "prompt"), "true");
  EXPECT_EQ(member(prompts[0], "in_pool"), "true");
  // Each pane opened once. open is not waited for, so the two may record
  // their start in either order.
  const std::string pane = "x-apple.systempreferences:com.apple.preference.security?";
  auto opened = sim.execs("open");
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{pane + "Privacy_Accessibility"},
                                                           {pane + "Privacy_ScreenCapture"}}));
  // The access check refuses the screenshot before the capture tool is started.
  EXPECT_TRUE(sim.execs("screencapture").empty());
  EXPECT_TRUE(sim.events().empty());
}

TEST(ComputerSim, FrameworksThatFailToLoadGiveTheLoadersError) {
  // CoreGraphics is the first library that bindAll opens, so the load stops there and no function
  // is bound.
  testutil::SimMac sim(R"({"frameworks_missing": ["CoreGraphics"]})");
  const auto child = runIn(sim, "WithoutFrameworks");
  ASSERT_TRUE(child.passed) << child.output;
  EXPECT_TRUE(sim.execs("screencapture").empty());
  EXPECT_TRUE(sim.events().empty());
}

}  // namespace
}  // namespace lumivar
