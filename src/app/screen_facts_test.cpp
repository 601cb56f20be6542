/*
 * Checks the screen facts in a child process against a simulated Mac. The parent test describes
 * two displays and both privacy answers, starts the child with the simulator's root in its
 * environment, and afterwards inspects the calls the simulator recorded.
 */
#include "app/screen_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/sim_mac.h"
#include "platform/locations.h"
#include "testing/child_test.h"

namespace lumivar {
namespace {

// The expected values mirror the JSON in the parent test below, so change both together. The
// second display lies left of the main one, hence the negative x.
TEST(ScreenFactsChild, Answers) {
  LUMIVAR_CHILD_TEST_ONLY();
  setPlatformRootForTesting(std::getenv("LUMIVAR_TEST_ROOT"));
  const ScreenFacts facts = graphicsScreenFacts();
  ASSERT_TRUE(facts.screenRecording && facts.accessibility);
  EXPECT_FALSE(facts.screenRecording());
  EXPECT_TRUE(facts.accessibility());
  ASSERT_TRUE(facts.displays);
  const auto boxes = facts.displays();
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_TRUE((*boxes)[0].primary);
  EXPECT_EQ((*boxes)[0].width, 1512);
  EXPECT_FALSE((*boxes)[1].primary);
  EXPECT_EQ((*boxes)[1].x, -1440);
  EXPECT_EQ((*boxes)[1].height, 900);
}

// mac_env's screen facts are the simulated Mac's display list and answers,
// asked without a prompt.
TEST(ScreenFacts, ComeFromTheGraphicsBindings) {
  testutil::SimMac sim(R"({"screen_access": false, "input_access": true, "displays": [
      {"id": 1, "width": 1512, "height": 982, "scale": 2, "main": true},
      {"id": 2, "x": -1440, "y": -900, "width": 1440, "height": 900}]})");
  const auto run = testutil::runChildTest("ScreenFactsChild.Answers",
                                          {"LUMIVAR_TEST_ROOT=" + sim.root().path().string()});
  ASSERT_TRUE(run.passed) << run.output;
  // Reading the answers must not go through the calls that can show the user a privacy prompt.
  EXPECT_TRUE(sim.calls("CGRequestScreenCaptureAccess").empty());
  EXPECT_TRUE(sim.calls("AXIsProcessTrustedWithOptions").empty());
  EXPECT_EQ(sim.calls("leaks").size(), 1u) << "the frameworks were loaded";
}

}  // namespace
}  // namespace lumivar
