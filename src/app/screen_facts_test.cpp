#include "app/screen_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/sim_mac.h"
#include "platform/locations.h"
#include "testing/child_test.h"

namespace lumivar {
namespace {

TEST(ScreenFactsChild, Answers) {
  LUMIVAR_CHILD_TEST_ONLY();
  setPlatformRootForTesting(std::getenv("LUMIVAR_TEST_ROOT"));
  const ScreenFacts facts = graphicsScreenFacts();
  ASSERT_TRUE(facts.screenRecording && facts.accessibility);
  EXPECT_FALSE(facts.screenRecording());
  EXPECT_TRUE(facts.accessibility());
}

// mac_env's permission facts are the simulated Mac's answers, asked without
// a prompt.
TEST(ScreenFacts, ComeFromTheGraphicsBindings) {
  testutil::SimMac sim(R"({"screen_access": false, "input_access": true})");
  const auto run = testutil::runChildTest("ScreenFactsChild.Answers",
                                          {"LUMIVAR_TEST_ROOT=" + sim.root().path().string()});
  ASSERT_TRUE(run.passed) << run.output;
  EXPECT_TRUE(sim.calls("CGRequestScreenCaptureAccess").empty());
  EXPECT_TRUE(sim.calls("AXIsProcessTrustedWithOptions").empty());
  EXPECT_EQ(sim.calls("leaks").size(), 1u) << "the frameworks were loaded";
}

}  // namespace
}  // namespace lumivar
