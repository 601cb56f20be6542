// The graphics bindings and privacy checks against the simulated Mac. The
// bindings and each prompt happen once per process, so every scenario runs in
// a child process (GraphicsChild.*) on a root and simulation folder that the
// parent test made; the parent then reads what the fakes recorded.

#include "computer/graphics.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "computer/computer_tool.h"
#include "fakes/sim_mac.h"
#include "platform/locations.h"
#include "testing/child_test.h"
#include "testing/lock_util.h"

namespace lumivar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakePlatformRoot;
using testutil::SimMac;

// What each refusal must tell the student: the setting to switch on, and for
// screen recording, which takes effect only in a new process, the restart.
constexpr const char* kScreenSetting = "“屏幕录制”权限";
constexpr const char* kInputSetting = "“辅助功能”权限";
constexpr const char* kRestart = "重新启动助手";
constexpr const char* kPaneURL = "x-apple.systempreferences:com.apple.preference.security?";

// In the child: the parent's root.
void useParentRoot() { setPlatformRootForTesting(std::getenv("LUMIVAR_TEST_ROOT")); }

// Turns success into a text no error uses, so that one EXPECT_EQ covers both outcomes and a
// mismatch prints the real message.
std::string errorOf(const GraphicsStatus& s) { return s.ok() ? "<none>" : s.error(); }

// The child's own children (open) have all been reaped.
bool noChildren() {
  // WNOWAIT leaves an ended child in place, so this check can't do the reaping it is meant to
  // observe. A running or unreaped child makes waitid return 0; ECHILD comes only when no child is
  // left.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// The child name must be that of a GraphicsChild test. The simulation has to outlive the run,
// because the child works on its folder.
testutil::ChildRun runIn(SimMac& sim, const std::string& child) {
  return testutil::runChildTest("GraphicsChild." + child,
                                {"LUMIVAR_TEST_ROOT=" + sim.root().path().string()});
}

// A missing or non-numeric member gives -1, so that an expected count of 0 fails when the record
// lacks the field instead of passing by accident.
int64_t num(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->toDouble() ? static_cast<int64_t>(*m->toDouble()) : -1;
}
// Missing and non-boolean members read as false, so this suits EXPECT_TRUE; expecting false would
// also accept an absent field.
bool flag(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->asBool() && *m->asBool();
}

// The numbers expected here come from the JSON in LoadsFromTheSimRootAndReadsTheCursor, so the two
// tests have to change together.
TEST(GraphicsChild, Loads) {
  LUMIVAR_CHILD_TEST_ONLY();
  useParentRoot();
  ASSERT_EQ(errorOf(loadGraphics()), "<none>");
  const GraphicsFunctions* f = graphicsFunctions();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(loadGraphics().ok());
  EXPECT_EQ(graphicsFunctions(), f) << "bound once";
  uint32_t ids[16];
  // Starts at 0 so that the 2 expected below can only come from the call.
  uint32_t count = 0;
  EXPECT_EQ(f->CGGetActiveDisplayList(16, ids, &count), 0);
  EXPECT_EQ(count, 2u);
  const cgRect r = f->CGDisplayBounds(f->CGMainDisplayID());
  EXPECT_EQ(r.size.width, 1920);
  // Reads repeatedly so that an event leaked by a call shows in the count the parent reads. The
  // fractional, negative x also shows that the position is neither rounded nor clamped to the main
  // display.
  for (int i = 0; i < 3; ++i) {
    const CursorLocation c = cursorLocation();
    EXPECT_TRUE(c.read);
    EXPECT_EQ(c.x, -12.5);
    EXPECT_EQ(c.y, 300);
  }
  EXPECT_TRUE(screenAccessGranted());
  // Asks while access is denied; the parent then checks that this question raised no prompt.
  EXPECT_FALSE(inputAccessGranted());
}

// The second display lies left of and above the main one, hence its negative origin. The
// configuration doesn't mention screen access, and the child expects it to be granted.
TEST(Graphics, LoadsFromTheSimRootAndReadsTheCursor) {
  SimMac sim(R"({"displays": [{"id": 3, "width": 1920, "height": 1080, "main": true},
                              {"id": 8, "x": -1512, "y": -200, "width": 1512, "height": 982, "scale": 2}],
                 "cursor": {"x": -12.5, "y": 300}, "input_access": false})");
  const auto run = runIn(sim, "Loads");
  ASSERT_TRUE(run.passed) << run.output;
  // Can be read only after runIn returns, because the fakes write this record when the child
  // exits.
  const auto leaks = sim.calls("leaks");
  ASSERT_EQ(leaks.size(), 1u) << "one line when the process ends";
  EXPECT_EQ(num(leaks[0], "events"), 0) << "cursorLocation releases its event";
  EXPECT_EQ(num(leaks[0], "pools"), 0);
  EXPECT_TRUE(sim.calls("AXIsProcessTrustedWithOptions").empty()) << "the raw answers never prompt";
}

TEST(GraphicsChild, ScreenPromptOnce) {
  LUMIVAR_CHILD_TEST_ONLY();
  useParentRoot();
  EXPECT_FALSE(screenAccessGranted());
  // Concurrent first calls bind once and prompt once.
  std::vector<std::string> answers(4);
  {
    std::vector<std::jthread> callers;
    for (auto& a : answers) callers.emplace_back([&a] { a = errorOf(checkScreenAccess()); });
  }
  // Every caller, and every later call, gets the same refusal.
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(errorOf(checkScreenAccess()), answers[0]);
  EXPECT_THAT(answers[0], HasSubstr(kScreenSetting));
  EXPECT_THAT(answers[0], HasSubstr(kRestart));
  EXPECT_TRUE(testutil::eventually(noChildren)) << "open is reaped";
}

TEST(GraphicsChild, InputPromptOnce) {
  LUMIVAR_CHILD_TEST_ONLY();
  useParentRoot();
  EXPECT_FALSE(inputAccessGranted());
  const std::string refusal = errorOf(checkInputAccess());
  EXPECT_THAT(refusal, HasSubstr(kInputSetting));
  EXPECT_THAT(refusal, Not(HasSubstr(kRestart))) << "accessibility applies at once";
  EXPECT_EQ(errorOf(checkInputAccess()), refusal);
  EXPECT_EQ(errorOf(checkScreenAccess()), "<none>") << "screen access is held";
  EXPECT_TRUE(testutil::eventually(noChildren)) << "open is reaped";
}

TEST(Graphics, FirstMissingPermissionPromptsAndOpensThePaneOnce) {
  {
    // Each block has its own SimMac, so the calls recorded for one permission can't be counted for
    // the other.
    SimMac sim(R"({"screen_access": false})");
    const auto run = runIn(sim, "ScreenPromptOnce");
    ASSERT_TRUE(run.passed) << run.output;
    // The child makes five checks, four in threads and one after them, and they must add up to a
    // single request.
    EXPECT_EQ(sim.calls("CGRequestScreenCaptureAccess").size(), 1u);
    EXPECT_TRUE(sim.calls("AXIsProcessTrustedWithOptions").empty());
    const auto opens = sim.execs("open");
    ASSERT_EQ(opens.size(), 1u);
    // Comparing the whole argument list also rules out extra arguments, not just a wrong pane.
    EXPECT_EQ(opens[0], std::vector<std::string>{std::string(kPaneURL) + "Privacy_ScreenCapture"});
  }
  {
    SimMac sim(R"({"input_access": false})");
    const auto run = runIn(sim, "InputPromptOnce");
    ASSERT_TRUE(run.passed) << run.output;
    const auto prompts = sim.calls("AXIsProcessTrustedWithOptions");
    // The child checks input access twice, so a second record here would mean the prompt was
    // repeated.
    ASSERT_EQ(prompts.size(), 1u);
    // The fake read a live NSDictionary with one entry, the key as an
    // NSString and YES as an NSNumber, inside an open autorelease pool.
    EXPECT_TRUE(flag(prompts[0], "prompt")) << json::marshal(prompts[0]);
    EXPECT_TRUE(flag(prompts[0], "in_pool"));
    EXPECT_EQ(num(prompts[0], "entries"), 1);
    // The fake adds this member when it can't read the options dictionary, so its absence is the
    // success case.
    EXPECT_EQ(prompts[0].find("options_error"), nullptr) << json::marshal(prompts[0]);
    EXPECT_TRUE(sim.calls("CGRequestScreenCaptureAccess").empty());
    const auto opens = sim.execs("open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0], std::vector<std::string>{std::string(kPaneURL) + "Privacy_Accessibility"});
    const auto leaks = sim.calls("leaks");
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(num(leaks[0], "pools"), 0) << "the prompt's pool is drained";
    EXPECT_TRUE(sim.calls("autorelease_without_pool").empty());
  }
}

TEST(GraphicsChild, Headless) {
  LUMIVAR_CHILD_TEST_ONLY();
  useParentRoot();
  const ComputerPlatform headless = ComputerPlatform::headless();
  // Both checks refuse alike, neither asking for a setting.
  const std::string refusal = errorOf(headless.checkScreenAccess());
  EXPECT_EQ(refusal, errorOf(headlessAccessRefusal()));
  EXPECT_EQ(errorOf(headless.checkInputAccess()), refusal);
  EXPECT_THAT(refusal, Not(HasSubstr("权限")));
}

TEST(Graphics, HeadlessModePromptsNothing) {
  // Denies both permissions on purpose: with access granted, the empty records below would prove
  // nothing.
  SimMac sim(R"({"screen_access": false, "input_access": false})");
  const auto run = runIn(sim, "Headless");
  ASSERT_TRUE(run.passed) << run.output;
  EXPECT_TRUE(sim.calls("CGRequestScreenCaptureAccess").empty());
  EXPECT_TRUE(sim.calls("AXIsProcessTrustedWithOptions").empty());
  EXPECT_TRUE(sim.execs("open").empty());
}

TEST(GraphicsChild, Fails) {
  LUMIVAR_CHILD_TEST_ONLY();
  useParentRoot();
  // The parent must set this variable, since a std::string can't be built from a null pointer. It
  // selects which of the two failures is expected.
  const std::string expected = std::getenv("LUMIVAR_TEST_EXPECTED");
  const GraphicsStatus s = loadGraphics();
  ASSERT_FALSE(s.ok());
  if (expected == "loader") {
    // Exactly what the loader says about the missing framework.
    const std::string path = frameworkPath("ApplicationServices");
    // Repeats the failing load to obtain the loader's own text. dlerror reports the latest failure
    // and clears it, so it is read once, directly after this call.
    ASSERT_EQ(::dlopen(path.c_str(), RTLD_NOW), nullptr);
    EXPECT_EQ(s.error(), ::dlerror());
  } else {
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(s.error().rfind("无法载入 macOS 图形接口：", 0), 0u) << s.error();
    // The message has to name a function that could not be bound, not just say that binding
    // failed.
    EXPECT_NE(s.error().find("AXIsProcessTrusted"), std::string::npos) << s.error();
  }
  // After a failed load the table stays null, and every entry point must cope: the plain queries
  // answer false, the checks pass on the load error instead of a permission message, and the
  // cursor counts as unread.
  EXPECT_EQ(graphicsFunctions(), nullptr);
  EXPECT_FALSE(screenAccessGranted());
  EXPECT_FALSE(inputAccessGranted());
  EXPECT_EQ(errorOf(checkScreenAccess()), s.error());
  EXPECT_EQ(errorOf(checkInputAccess()), s.error());
  EXPECT_FALSE(cursorLocation().read);
}

TEST(Graphics, FrameworksThatFailGiveTheLoadersErrorOrTheBindingMessage) {
  const struct {
    const char* name;
    const char* config;
    FakePlatformRoot::Options options;
  } cases[] = {
      {"loader", R"({"frameworks_missing": ["ApplicationServices"], "screen_access": false})", {}},
      {"symbol", R"({"screen_access": false})", {.frameworksEmpty = {"ApplicationServices"}}},
  };
  // One case removes the framework, the other leaves it without its functions. Both deny screen
  // access, so a check that went on after the failed load would have a reason to prompt. EXPECT is
  // used so that the second case still runs when the first fails.
  for (const auto& c : cases) {
    SimMac sim(c.config, c.options);
    const auto run = testutil::runChildTest("GraphicsChild.Fails",
                                            {"LUMIVAR_TEST_ROOT=" + sim.root().path().string(),
                                             std::string("LUMIVAR_TEST_EXPECTED=") + c.name});
    EXPECT_TRUE(run.passed) << c.name << ": " << run.output;
    EXPECT_TRUE(sim.calls("CGRequestScreenCaptureAccess").empty()) << c.name;
    EXPECT_TRUE(sim.execs("open").empty()) << c.name;
  }
}

}  // namespace
}  // namespace lumivar
