// "mac_computer" through the real binary in headless local test mode: the
// screen and the input system are left alone, with the test-mode message, and
// key names are still checked while planning, before anyone is asked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Computer, HeadlessModeRefusesTheScreenAndTheInput) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_LOCAL_ANSWER", "allow"}}});
  const std::string testMode = "本地测试模式（无界面）不使用屏幕和鼠标键盘。";

  std::string id = service.submit(job("mac_computer", {{"action", "key"}, {"text", "ctrl+abc"}}));
  auto r = service.waitResult(id, kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::marshal(*r),
            R"({"code":"invalid_arguments","error":"不认识的按键名：abc","ok":false})");
  EXPECT_THAT(helper.stderrText(), Not(HasSubstr("[ui] local approval:")));

  id = service.submit(job("mac_computer", {{"action", "screenshot"}}));
  r = service.waitResult(id, kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "code"), "screen_permission");
  EXPECT_EQ(str(*r, "error"), testMode);

  id = service.submit(
      job("mac_computer", {{"action", "left_click"}, {"coordinate", json::Array{10, 10}}}));
  r = service.waitResult(id, kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "code"), "accessibility_permission");
  EXPECT_EQ(str(*r, "error"), testMode);
  // The click was an action put to the student (and allowed) before it was refused.
  // The result can arrive before the helper's standard error has been read.
  EXPECT_TRUE(helper.waitStderr("操作鼠标键盘")) << helper.stderrText();
}

}  // namespace
}  // namespace lumivar::e2e
