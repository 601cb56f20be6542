// The simulated Mac itself: what the fake frameworks answer and record, the
// Objective-C runtime's trampoline, and the screencapture stand-in's picture.
// The frameworks are opened once per process from one platform root; each
// test has a simulation folder of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "computer/image.h"
#include "fakes/fake_libraries.h"
#include "fakes/fake_platform_root.h"
#include "fakes/sim_dir.h"
#include "testing/child_test.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

using testutil::FakePlatformRoot;
using testutil::SimDir;

// Goes by value through the looked-up function pointers, so its layout must stay that of CGPoint:
// two doubles.
struct Point {
  double x, y;
};
// Laid out as CGRect, the origin followed by width and height, since CGDisplayBounds returns it by
// value.
struct Rect {
  Point origin;
  double w, h;
};
using id = void*;
using SEL = void*;

using Fakes = testutil::FakeLibraries;
Fakes& fakes() { return testutil::fakeLibraries(); }

// Drops the fraction, so 100.5 reads as 100, and gives -1 for a member that is missing or no
// number; an expected -1 would therefore prove nothing.
int64_t num(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->toDouble() ? static_cast<int64_t>(*m->toDouble()) : -1;
}
// The marker keeps a missing member apart from one holding an empty string.
std::string str(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->asString() ? *m->asString() : "<none>";
}
// A missing member reads as false, so EXPECT_FALSE on it does not show that the member was
// recorded.
bool flag(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->asBool() && *m->asBool();
}

TEST(SimMac, DisplaysAndCursorComeFromTheConfig) {
  // No config.json is written at first, so the checks up to the configure call cover the defaults.
  SimDir sim;
  Fakes& f = fakes();
  auto list = f.fn<int32_t (*)(uint32_t, uint32_t*, uint32_t*)>(f.cg, "CGGetActiveDisplayList");
  auto mainId = f.fn<uint32_t (*)()>(f.cg, "CGMainDisplayID");
  auto bounds = f.fn<Rect (*)(uint32_t)>(f.cg, "CGDisplayBounds");
  auto create = f.fn<void* (*)(void*)>(f.cg, "CGEventCreate");
  auto location = f.fn<Point (*)(void*)>(f.cg, "CGEventGetLocation");
  auto release = f.fn<void (*)(const void*)>(f.cf, "CFRelease");

  uint32_t ids[16] = {};
  uint32_t count = 0;
  ASSERT_EQ(list(16, ids, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(mainId(), ids[0]);
  Rect r = bounds(ids[0]);
  EXPECT_EQ(r.w, 1512);
  EXPECT_EQ(r.h, 982);
  void* e = create(nullptr);
  // The default cursor stands in the middle of the default display: 1512 / 2 = 756 and 982 / 2 =
  // 491.
  EXPECT_EQ(location(e).x, 756);
  EXPECT_EQ(location(e).y, 491);
  release(e);

  // The main display is listed second and the other lies up and to the left of it, so taking the
  // first entry as main, or losing the sign of a coordinate, would show. The function pointers
  // stay the same; the new config is read at the next call.
  sim.configure(R"({"displays": [{"id": 4, "x": -1920, "y": -1080, "width": 1920, "height": 1080},
                                 {"id": 9, "width": 1512, "height": 982, "scale": 2, "main": true}],
                    "cursor": {"x": -5.5, "y": 7}})");
  ASSERT_EQ(list(1, ids, &count), 0);
  EXPECT_EQ(count, 1u) << "room for one id";
  ASSERT_EQ(list(0, nullptr, &count), 0);
  EXPECT_EQ(count, 2u) << "no array: the count alone";
  EXPECT_EQ(mainId(), 9u);
  r = bounds(4);
  EXPECT_EQ(r.origin.x, -1920);
  EXPECT_EQ(r.origin.y, -1080);
  EXPECT_EQ(bounds(77).w, 0) << "unknown display";
  e = create(nullptr);
  EXPECT_EQ(location(e).x, -5.5);
  release(e);

  // Replaces the whole config; the configured number comes back as the function's result.
  sim.configure(R"({"display_list_error": 1001})");
  EXPECT_EQ(list(16, ids, &count), 1001);
  EXPECT_TRUE(sim.calls().empty()) << "queries are not recorded";
}

TEST(SimMac, PostedEventsAreRecordedAsTheyStand) {
  SimDir sim;
  Fakes& f = fakes();
  auto key = f.fn<void* (*)(void*, uint16_t, bool)>(f.cg, "CGEventCreateKeyboardEvent");
  auto mouse = f.fn<void* (*)(void*, uint32_t, Point, uint32_t)>(f.cg, "CGEventCreateMouseEvent");
  auto scroll = f.fn<void* (*)(void*, uint32_t, uint32_t, int32_t, int32_t, int32_t)>(
      f.cg, "CGEventCreateScrollWheelEvent2");
  auto setFlags = f.fn<void (*)(void*, uint64_t)>(f.cg, "CGEventSetFlags");
  auto setField = f.fn<void (*)(void*, uint32_t, int64_t)>(f.cg, "CGEventSetIntegerValueField");
  auto setText =
      f.fn<void (*)(void*, uint64_t, const uint16_t*)>(f.cg, "CGEventKeyboardSetUnicodeString");
  auto post = f.fn<void (*)(uint32_t, void*)>(f.cg, "CGEventPost");
  auto release = f.fn<void (*)(const void*)>(f.cf, "CFRelease");
  auto create = f.fn<void* (*)(void*)>(f.cg, "CGEventCreate");
  auto location = f.fn<Point (*)(void*)>(f.cg, "CGEventGetLocation");

  // The last argument tells down from up: true is recorded as type 10, and false, further down, as
  // type 11.
  void* e = key(nullptr, 59, true);
  setFlags(e, 0x40000);
  post(0, e);
  release(e);
  // A surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The record must hold it as one
  // character of four UTF-8 bytes, not as two halves.
  const uint16_t smile[] = {0xD83D, 0xDE00};  // U+1F600
  e = key(nullptr, 0, false);
  // The length counts UTF-16 units, so this one character needs 2.
  setText(e, 2, smile);
  post(0, e);
  release(e);
  e = mouse(nullptr, 1, Point{100.5, -20}, 0);
  // Field 1 comes out in the record as click_state.
  setField(e, 1, 2);
  post(0, e);
  release(e);
  // Unit 1, two wheels, then three wheel values; the record lists all three, the unused last one
  // as 0.
  e = scroll(nullptr, 1, 2, -3, 4, 0);
  setFlags(e, 0x100000);
  post(0, e);
  release(e);

  const auto events = sim.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(num(events[0], "type"), 10);
  EXPECT_EQ(num(events[0], "keycode"), 59);
  EXPECT_EQ(num(events[0], "flags"), 0x40000);
  EXPECT_EQ(str(events[0], "text"), "<none>");
  EXPECT_EQ(num(events[1], "type"), 11);
  EXPECT_EQ(str(events[1], "text"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(num(events[1], "utf16_units"), 2);
  EXPECT_EQ(num(events[2], "type"), 1);
  // Read as a double because num would cut the half off.
  EXPECT_EQ(events[2].find("x")->toDouble().value_or(0), 100.5);
  EXPECT_EQ(num(events[2], "y"), -20);
  EXPECT_EQ(num(events[2], "click_state"), 2);
  EXPECT_EQ(num(events[2], "button"), 0);
  EXPECT_EQ(num(events[3], "type"), 22);
  EXPECT_EQ(json::marshal(*events[3].find("wheel")), "[-3,4,0]");
  EXPECT_EQ(num(events[3], "units"), 1);
  EXPECT_EQ(num(events[3], "flags"), 0x100000);
  for (const auto& ev : events) EXPECT_EQ(num(ev, "tap"), 0);

  // A posted pointer event moves the simulated cursor.
  e = create(nullptr);
  // The scroll event posted after the mouse event has left the position alone.
  EXPECT_EQ(location(e).x, 100.5);
  release(e);

  release(e);  // twice: the second is no live object
  // A single record shows two things: the stray release was noticed, and the correct ones before
  // it left no trace.
  const auto bad = sim.calls("CFRelease");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(str(bad[0], "error"), "not a live object");
}

TEST(SimMac, TrampolineReachesMethodsWithTheirOwnSignatures) {
  SimDir sim;
  Fakes& f = fakes();
  // Objects from the convenience constructors below are autoreleased into this pool, so it must
  // exist before them and be drained after their last use.
  id pool = f.send<id>(f.cls("NSAutoreleasePool"), "new");
  id s = f.send<id, const char*>(f.cls("NSString"), "stringWithUTF8String:", "héllo");
  EXPECT_STREQ(f.send<const char*>(s, "UTF8String"), "héllo");
  // The é takes two bytes in UTF-8 but one UTF-16 unit, so the length is 5 although the text has 6
  // bytes.
  EXPECT_EQ(f.send<uint64_t>(s, "length"), 5u);
  id yes = f.send<id, signed char>(f.cls("NSNumber"), "numberWithBool:", 1);
  EXPECT_EQ(f.send<signed char>(yes, "boolValue"), 1);
  id dict = f.send<id, id, id>(f.cls("NSDictionary"), "dictionaryWithObject:forKey:", yes, s);
  id same = f.send<id, const char*>(f.cls("NSString"), "stringWithUTF8String:", "héllo");
  // The key is looked up with a string made by a separate call. The extra parentheses keep the
  // comma between the template arguments from splitting the macro's argument.
  EXPECT_EQ((f.send<id, id>(dict, "objectForKey:", same)), yes) << "keys compare by content";
  EXPECT_EQ(f.send<uint64_t>(dict, "count"), 1u);
  EXPECT_EQ(f.send<id>(nullptr, "anything"), nullptr) << "nil answers zero";

  // A class registered at run time, with a method taking doubles and a pointer.
  auto allocate = f.fn<id (*)(id, const char*, size_t)>(f.appkit, "objc_allocateClassPair");
  auto addMethod =
      f.fn<signed char (*)(id, SEL, void (*)(), const char*)>(f.appkit, "class_addMethod");
  auto registerPair = f.fn<void (*)(id)>(f.appkit, "objc_registerClassPair");
  // The order is fixed: allocate the pair, add its methods, register it, and only then find the
  // class by name.
  id target = allocate(f.cls("NSObject"), "SimMacTestTarget", 0);
  ASSERT_NE(target, nullptr);
  // A lambda without captures converts to a plain function pointer; its first two parameters are
  // the receiver and the selector that every Objective-C method gets. Mixing doubles with an int
  // and a pointer matters because calling conventions pass them in different registers, and the
  // trampoline has to preserve both kinds.
  double (*sum)(id, SEL, double, int, double, const char*) = [](id, SEL, double a, int b, double c,
                                                                const char* d) {
    return a + b + c + static_cast<double>(std::string(d).size());
  };
  // The type string gives the result first, then the arguments: d for double, @ for the receiver,
  // : for the selector, then double, int, double and a C string.
  EXPECT_EQ(addMethod(target, f.sel("sum:"), reinterpret_cast<void (*)()>(sum), "d@:did*"), 1);
  registerPair(target);
  id t = f.send<id>(f.cls("SimMacTestTarget"), "new");
  // 0.25 + 2 + 0.5 + 3 characters = 5.75; each term is exact in binary, so plain equality holds.
  EXPECT_EQ((f.send<double, double, int, double, const char*>(t, "sum:", 0.25, 2, 0.5, "abc")),
            5.75);
  // An object from new is owned by the caller and not by the pool, so it needs its own release.
  f.send<void>(t, "release");

  f.send<void>(pool, "drain");
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(sim.calls().empty()) << json::marshal(sim.calls().front());
}

TEST(SimMac, AccessibilityPromptRecordsWhatTheOptionsHold) {
  SimDir sim;
  sim.configure(R"({"input_access": false})");
  Fakes& f = fakes();
  auto trusted = f.fn<bool (*)()>(f.as, "AXIsProcessTrusted");
  auto withOptions = f.fn<bool (*)(const void*)>(f.as, "AXIsProcessTrustedWithOptions");
  // Uses input_access from the config; the variant with options gives the same answer in addition
  // to recording its call.
  EXPECT_FALSE(trusted());

  id pool = f.send<id>(f.cls("NSAutoreleasePool"), "new");
  id key = f.send<id, const char*>(f.cls("NSString"),
                                   "stringWithUTF8String:", "AXTrustedCheckOptionPrompt");
  id yes = f.send<id, signed char>(f.cls("NSNumber"), "numberWithBool:", 1);
  id no = f.send<id, signed char>(f.cls("NSNumber"), "numberWithBool:", 0);
  id other = f.send<id, const char*>(f.cls("NSString"), "stringWithUTF8String:", "Other");
  // The selector takes the value before the key. Five calls follow in a set order, and the checks
  // below match them by index: prompt wanted, prompt declined, a wrong key, a string in place of a
  // dictionary, and null.
  EXPECT_FALSE(withOptions(
      (f.send<id, id, id>(f.cls("NSDictionary"), "dictionaryWithObject:forKey:", yes, key))));
  withOptions((f.send<id, id, id>(f.cls("NSDictionary"), "dictionaryWithObject:forKey:", no, key)));
  withOptions(
      (f.send<id, id, id>(f.cls("NSDictionary"), "dictionaryWithObject:forKey:", yes, other)));
  withOptions(key);
  // Drained before the last call, so that one is recorded as made outside a pool.
  f.send<void>(pool, "drain");
  withOptions(nullptr);

  const auto calls = sim.calls("AXIsProcessTrustedWithOptions");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(flag(calls[0], "prompt"));
  EXPECT_TRUE(flag(calls[0], "in_pool"));
  EXPECT_EQ(num(calls[0], "entries"), 1);
  EXPECT_EQ(str(calls[0], "options_error"), "<none>");
  // Declining the prompt is still a call with valid options; only the flag differs.
  EXPECT_FALSE(flag(calls[1], "prompt"));
  EXPECT_EQ(str(calls[2], "options_error"), "no AXTrustedCheckOptionPrompt entry");
  EXPECT_EQ(str(calls[3], "options_error"), "options are a NSString, not an NSDictionary");
  EXPECT_EQ(str(calls[4], "options_error"), "null options");
  EXPECT_FALSE(flag(calls[4], "in_pool"));
}

TEST(SimMacChild, LeavesEventsAndPools) {
  // Run by ProcessEndReportsLeaks in a process of its own. It makes no SimDir, as that would point
  // the variable at another folder and the parent would not find the record.
  LUMIVAR_CHILD_TEST_ONLY();
  Fakes& f = fakes();
  auto key = f.fn<void* (*)(void*, uint16_t, bool)>(f.cg, "CGEventCreateKeyboardEvent");
  auto release = f.fn<void (*)(const void*)>(f.cf, "CFRelease");
  // Created and released, so it must not be counted; the two events after it and the undrained
  // pool must be.
  release(key(nullptr, 1, true));
  key(nullptr, 2, true);
  key(nullptr, 3, true);
  f.send<id>(f.cls("NSAutoreleasePool"), "new");
}

TEST(SimMac, ProcessEndReportsLeaks) {
  // Made before the child starts, so that the child writes its record into this folder.
  SimDir sim;
  // The record is written when a process ends, so a test cannot see it for its own process.
  const auto run = testutil::runChildTest("SimMacChild.LeavesEventsAndPools");
  ASSERT_TRUE(run.passed) << run.output;
  const auto leaks = sim.calls("leaks");
  // One record sums up the process: three events less one released leaves 2, plus one pool.
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(num(leaks[0], "events"), 2);
  EXPECT_EQ(num(leaks[0], "pools"), 1);
}

// The stand-in's picture: its size, format and pattern, and its failures.
TEST(SimMac, ScreencaptureDrawsTheConfiguredScreen) {
  SimDir sim;
  // Display 1 covers x from 0 to 100 and y from 0 to 60 at two pixels per point; display 2 touches
  // its top left corner from the negative side.
  sim.configure(R"({"displays": [{"id": 1, "width": 100, "height": 60, "scale": 2, "main": true},
                                 {"id": 2, "x": -50, "y": -40, "width": 50, "height": 40, "scale": 1}]})");
  FakePlatformRoot& root = fakes().root;
  testutil::TempDir out;
  const std::string shot = root.path().string() + "/usr/sbin/screencapture";
  // Whole displays come out in pixels, so display 1 gives 100 * 2 by 60 * 2. The region of 20 by
  // 20 points comes out at one pixel per point, although it reaches into display 1.
  struct Case {
    std::vector<std::string> args;
    std::string file;
    int width, height;
    // Picked to trace back to a known point. On display 1, pixel 21,41 halves to point 10,20. On
    // display 2, pixel 5,7 is point -45,-33. In the region from -10,-10, pixel 15,15 is point 5,5,
    // and pixel 15,5 is point 5,-5, which lies on no display.
    int px, py;  // a pixel to check
    // Red and green carry the point's x and y modulo 256, so -45 gives 211 and -33 gives 223. Blue
    // tells the displays apart, 64 for the first and 112 for the second. Where no display lies,
    // the picture is black.
    int r, g, b;
  } cases[] = {
      {{"-x", "-t", "jpg", "-C", "-D", "1"}, "main.jpg", 200, 120, 21, 41, 10, 20, 64},
      {{"-x", "-t", "png", "-D", "2"}, "second.png", 50, 40, 5, 7, 211, 223, 112},
      {{"-x", "-t", "png", "-R", "-10,-10,20,20"}, "rect.png", 20, 20, 15, 15, 5, 5, 64},
      {{"-x", "-t", "png", "-R", "-10,-10,20,20"}, "rect-gap.png", 20, 20, 15, 5, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // The output file goes last, after the options.
    args.push_back((out.path() / c.file).string());
    RunOutput run = runWithTimeout(background(), ProcessOptions{.path = shot, .args = args},
                                   std::chrono::seconds(20));
    ASSERT_FALSE(run.failure()) << c.file << ": " << *run.failure() << run.output;
    auto decoded = decodeImage(testutil::readAll(out.path() / c.file));
    ASSERT_TRUE(std::holds_alternative<Image>(decoded)) << c.file;
    const Image& img = std::get<Image>(decoded);
    EXPECT_EQ(img.width, c.width) << c.file;
    EXPECT_EQ(img.height, c.height) << c.file;
    // Rows follow one another without padding at four bytes a pixel: for pixel 21,41 in a width of
    // 200, the offset is (41 * 200 + 21) * 4 = 32884.
    const uint8_t* p = &img.pixels[(static_cast<size_t>(c.py) * img.width + c.px) * 4];
    // JPEG is lossy, so its colours may be off by a little; PNG must match exactly.
    const int tolerance = c.file.ends_with(".jpg") ? 6 : 0;
    EXPECT_NEAR(p[0], c.r, tolerance) << c.file;
    EXPECT_NEAR(p[1], c.g, tolerance) << c.file;
    EXPECT_NEAR(p[2], c.b, tolerance) << c.file;
  }
  // Counted before the two further starts below, which would add to the same record.
  EXPECT_EQ(sim.execs("screencapture").size(), 4u);

  sim.configure(R"({"tools": {"screencapture": {"exit": 1, "stderr": "could not create image"}}})");
  RunOutput failed = runWithTimeout(
      background(), ProcessOptions{.path = shot, .args = {"-x", (out.path() / "f.jpg").string()}},
      std::chrono::seconds(20));
  EXPECT_EQ(failed.failure().value_or(""), "exit status 1");
  EXPECT_EQ(failed.output, "could not create image");
  // This run reports success yet writes nothing, so the exit status alone does not prove that
  // there is a picture.
  sim.configure(R"({"tools": {"screencapture": {"no_image": true}}})");
  RunOutput silent = runWithTimeout(
      background(), ProcessOptions{.path = shot, .args = {"-x", (out.path() / "g.jpg").string()}},
      std::chrono::seconds(20));
  EXPECT_FALSE(silent.failure());
  EXPECT_FALSE(std::filesystem::exists(out.path() / "f.jpg"));
  EXPECT_FALSE(std::filesystem::exists(out.path() / "g.jpg"));
}

// osascript records its script lines apart and answers from the scripted
// list in order, then as by default.
TEST(SimMac, OsascriptTakesItsScriptedAnswersInOrder) {
  // Two answers are scripted for three runs, so the last run shows the default: success with no
  // output.
  SimDir sim;
  sim.configure(
      R"({"osascript": [{"stdout": "button returned:允许\n"}, {"exit": 1, "stderr": "User canceled."}]})");
  const std::string osascript = fakes().root.path().string() + "/usr/bin/osascript";
  std::vector<RunOutput> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(
        runWithTimeout(background(),
                       ProcessOptions{.path = osascript,
                                      .args = {"-e", "on run argv", "-e", "end run", "arg one"}},
                       std::chrono::seconds(20)));
  }
  EXPECT_FALSE(runs[0].failure());
  EXPECT_EQ(runs[0].output, "button returned:允许\n");
  EXPECT_EQ(runs[1].failure().value_or(""), "exit status 1");
  EXPECT_EQ(runs[1].output, "User canceled.");
  EXPECT_FALSE(runs[2].failure());
  EXPECT_EQ(runs[2].output, "");
  const auto execs = sim.calls("exec");
  ASSERT_EQ(execs.size(), 3u);
  // The -e flags themselves are dropped: the lines after them form the script, and what remains
  // becomes its arguments.
  EXPECT_EQ(json::marshal(*execs[0].find("script")), R"(["on run argv","end run"])");
  EXPECT_EQ(json::marshal(*execs[0].find("args")), R"(["arg one"])");
}

// With "press" osascript runs the script: each dialog takes the next action,
// and what the script does not catch ends the run as osascript would.
TEST(SimMac, OsascriptPlaysItsScriptWithTheStudentsActions) {
  SimDir sim;
  // One entry for each of the four runs below, in their order.
  sim.configure(R"({"osascript": [
    {"press": ["escape", "return"]}, {"press": ["nope"]}, {"press": ["escape"]},
    {"press": ["/tmp/chosen"]}]})");
  const std::string osascript = fakes().root.path().string() + "/usr/bin/osascript";
  // Puts -e before each script line and appends the arguments unflagged, as osascript expects
  // them.
  auto run = [&](std::vector<std::string> lines, std::vector<std::string> args) {
    std::vector<std::string> argv;
    for (auto& l : lines) {
      argv.push_back("-e");
      argv.push_back(std::move(l));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return runWithTimeout(background(), ProcessOptions{.path = osascript, .args = argv},
                          std::chrono::seconds(20));
  };
  const std::vector<std::string> oneButton = {
      "on run argv",
      "display dialog (item 1 of argv) buttons {\"好\"} default button 1 with icon note",
      "end run"};
  // Escape without a cancel button does nothing; Return takes the default.
  RunOutput ok = run(oneButton, {"text"});
  EXPECT_FALSE(ok.failure());
  EXPECT_EQ(ok.output, "button returned:好\n");
  // This run gets "nope", which the dialog cannot take; status 2 keeps such a mistake in the
  // test's own script apart from status 1, a script that failed.
  RunOutput misuse = run(oneButton, {"text"});
  EXPECT_EQ(misuse.failure().value_or(""), "exit status 2");
  // Without a buttons clause there is a Cancel button, so the same Escape that was ignored above
  // now cancels. Nothing in the script catches error -128, so it ends the run.
  RunOutput cancelled = run({"display dialog \"x\""}, {});
  EXPECT_EQ(cancelled.failure().value_or(""), "exit status 1");
  EXPECT_EQ(cancelled.output, "execution error: User canceled. (-128)\n");
  RunOutput folder = run({"return POSIX path of (choose folder with prompt \"p\")"}, {});
  // The path pressed has no final slash; the POSIX path of a chosen folder ends in one.
  EXPECT_EQ(folder.output, "/tmp/chosen/\n");

  const auto dialogs = sim.calls("dialog");
  // The misused dialog is recorded too, so the indexes match the four runs.
  ASSERT_EQ(dialogs.size(), 4u);
  EXPECT_EQ(json::marshal(*dialogs[0].find("ignored")), R"(["escape"])");
  EXPECT_EQ(*dialogs[0].find("pressed")->asString(), "return");
  EXPECT_NE(dialogs[1].find("error"), nullptr);
  // Without buttons the dialog has Cancel and OK.
  EXPECT_EQ(json::marshal(*dialogs[2].find("buttons")), R"(["Cancel","OK"])");
  EXPECT_EQ(*dialogs[3].find("kind")->asString(), "choose folder");

  // Outside the simulated part of AppleScript: a syntax error, whatever the
  // answer scripted.
  sim.configure(R"({"osascript": [{"stdout": "allow"}]})");
  // The scripted answer would have been a success, so status 1 shows that the script is checked
  // before the answer is used. The 2 in the message is the script line at fault, the tell line.
  RunOutput unknown =
      run({"on run argv", "tell application \"Finder\" to activate", "end run"}, {});
  EXPECT_EQ(unknown.failure().value_or(""), "exit status 1");
  EXPECT_NE(unknown.output.find("2: syntax error: "), std::string::npos) << unknown.output;
}

}  // namespace
}  // namespace lumivar
