// The computer tool through the sim-flavour binary with the menu bar: the
// screen and the input system of the simulated Mac, the access checks and
// their prompts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sim/sim_run.h"

namespace lumivar::e2e {
namespace {

using ::testing::HasSubstr;

const json::Object kBypass = {{"mode", "bypassPermissions"}};

json::Value computer(SimRun& run, json::Object args) {
  const std::string id = run.service().submit(job("mac_computer", std::move(args), "s1", kBypass));
  auto r = run.service().waitResult(id, kWait);
  return r ? *r : json::Value();
}

TEST(SimComputer, ScreenshotClickAndTypedText) {
  SimRun run;
  run.start();
  ASSERT_TRUE(run.waitConnected());
  const json::Value shot = computer(run, {{"action", "screenshot"}});
  EXPECT_EQ(json::marshal(*shot.find("ok")), "true") << json::marshal(shot).substr(0, 300);
  EXPECT_FALSE(run.sim().execs("screencapture").empty());

  const json::Value click =
      computer(run, {{"action", "left_click"}, {"coordinate", json::Array{100, 200}}});
  EXPECT_EQ(json::marshal(*click.find("ok")), "true") << json::marshal(click).substr(0, 300);
  const json::Value typed = computer(run, {{"action", "type"}, {"text", "hé"}});
  EXPECT_EQ(json::marshal(*typed.find("ok")), "true") << json::marshal(typed).substr(0, 300);

  bool down = false, text = false;
  for (const auto& e : run.sim().events()) {
    if (number(&e, "type") == 1) down = true;
    if (str(e, "text").find("h") != std::string::npos) text = true;
  }
  EXPECT_TRUE(down);
  EXPECT_TRUE(text);
  run.expectCleanRecords(false);
}

TEST(SimComputer, MissingAccessPromptsOnceAndExplains) {
  SimRun run(R"({"screen_access": false, "input_access": false})");
  run.start();
  ASSERT_TRUE(run.waitConnected());
  for (int i = 0; i < 2; ++i) {
    const json::Value shot = computer(run, {{"action", "screenshot"}});
    EXPECT_EQ(str(shot, "code"), "screen_permission") << json::marshal(shot);
    const json::Value click =
        computer(run, {{"action", "left_click"}, {"coordinate", json::Array{1, 1}}});
    EXPECT_EQ(str(click, "code"), "accessibility_permission") << json::marshal(click);
  }
  EXPECT_EQ(run.sim().calls("CGRequestScreenCaptureAccess").size(), 1u);
  const auto ax = run.sim().calls("AXIsProcessTrustedWithOptions");
  ASSERT_EQ(ax.size(), 1u);
  EXPECT_TRUE(flag(&ax[0], "prompt"));
  EXPECT_TRUE(flag(&ax[0], "in_pool"));
  EXPECT_TRUE(flag(&ax[0], "main_thread"));
  EXPECT_TRUE(run.sim().events().empty()) << "no input without the permission";
  run.expectCleanRecords(false);
}

}  // namespace
}  // namespace lumivar::e2e
