// Capturing through the simulated Mac's screencapture: the arguments, the
// failures as the tool Parts show them, and no temporary folder left behind.

#include "computer/screen.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/sim_mac.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

// Reduces a result to text, "<image>" standing for success, so that a failed comparison prints the
// capture's error.
std::string errorOf(const ImageOrError& r) {
  const auto* e = std::get_if<ImageError>(&r);
  return e ? e->message : "<image>";
}

TEST(Capture, RectangleAndDisplayArguments) {
  // The second display lies left of the main one, at a negative x, and has scale 1 instead of 2,
  // so the picture sizes also show which scale was applied.
  testutil::SimMac sim(R"({"displays": [
      {"id": 1, "width": 1512, "height": 982, "scale": 2, "main": true},
      {"id": 2, "x": -300, "y": 0, "width": 300, "height": 200, "scale": 1}]})");
  // The rectangle becomes 10,20,31,41 in points; at scale 2 that gives a picture of 62 x 82
  // pixels.
  const ImageOrError rect = captureRect(background(), 10.7, 20.2, 30.1, 40.9);
  ASSERT_EQ(errorOf(rect), "<image>");
  // Whole points around the rectangle, at the display's backing scale.
  EXPECT_EQ(std::get<Image>(rect).width, 62);
  EXPECT_EQ(std::get<Image>(rect).height, 82);
  // Monitor 1 is the second display, passed to the tool as "-D 2"; at scale 1 its 300 points give
  // 300 pixels.
  const ImageOrError second = captureDisplay(background(), 1);
  ASSERT_EQ(errorOf(second), "<image>");
  EXPECT_EQ(std::get<Image>(second).width, 300);
  const auto runs = sim.execs("screencapture");
  ASSERT_EQ(runs.size(), 2u);
  // The last argument is the output path, which differs for each temporary folder, so it is left
  // out of the comparison.
  EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].end() - 1),
            (std::vector<std::string>{"-x", "-t", "jpg", "-R", "10,20,31,41"}));
  EXPECT_EQ(std::vector<std::string>(runs[1].begin(), runs[1].end() - 1),
            (std::vector<std::string>{"-x", "-t", "jpg", "-C", "-D", "2"}));
}

TEST(Capture, FailuresAndNoLeftovers) {
  testutil::SimMac sim;
  testutil::TempDir tmp;
  // Temporary folders are directed into a folder that starts empty, so anything a capture leaves
  // behind shows up in the is_empty checks.
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  struct Case {
    std::string config;
    Duration limit;
    std::string error;
  };
  // The cases cover a tool that fails, one that succeeds without writing a file, and one that
  // never ends. The last expected text ends in a space because capture puts one between the
  // failure and the tool's output, which is empty here.
  const Case cases[] = {
      {R"({"tools": {"screencapture": {"exit": 1, "stderr": "could not create image"}}})",
       kScreenCaptureLimit, "screencapture：exit status 1 could not create image"},
      {R"({"tools": {"screencapture": {"no_image": true}}})", kScreenCaptureLimit,
       "screencapture 没有生成图片（请检查屏幕录制权限）"},
      {R"({"tools": {"screencapture": {"hang": true}}})", std::chrono::milliseconds(300),
       "screencapture：timed out "},
  };
  for (const Case& c : cases) {
    sim.configure(c.config);
    EXPECT_EQ(errorOf(capture(background(), {"-C", "-D", "1"}, c.limit)), c.error) << c.config;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.config;
  }
  // A context that ends stops the tool as well.
  sim.configure(R"({"tools": {"screencapture": {"hang": true}}})");
  // The 100 ms deadline passes long before the default limit of 20 s, so the error must name the
  // context's deadline and not the tool's timeout.
  ContextPtr ctx = withTimeout(background(), std::chrono::milliseconds(100));
  EXPECT_EQ(errorOf(capture(ctx, {"-D", "1"})),
            std::string("screencapture：") + kDeadlineExceeded + " ");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace lumivar
