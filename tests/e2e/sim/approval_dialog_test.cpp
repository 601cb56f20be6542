// Local approvals through the dialog: the sim-flavour binary at the "confirm
// every step" ceiling, so every action asks on this Mac, answered by the
// simulated osascript that plays the dialog's script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/sim/sim_run.h"

namespace lumivar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kConfirmEach = R"({"local_cap": 1, "project_folder": null})";
const json::Object kBypass = {{"mode", "bypassPermissions"}};

std::string resultOf(SimRun& run, const std::string& command) {
  const std::string id =
      run.service().submit(job("mac_bash", {{"command", command}}, "s1", kBypass));
  auto r = run.service().waitResult(id, kWait);
  return r ? json::marshal(*r) : "no result";
}

// Each student action and what it answers; "always" and "forever" also let
// the next equal command run without a dialog.
TEST(ApprovalDialog, EachAnswer) {
  const struct {
    const char* press;
    bool ran;
    int dialogsForTheSecond;  // 0: remembered; 1: asked again
  } cases[] = {
      {R"(["允许一次"])", true, 1},
      {R"(["一直允许…", "本次对话都允许"])", true, 0},
      {R"(["一直允许…", "这台电脑以后都允许"])", true, 0},
      {R"(["拒绝"])", false, 1},
      {R"(["return"])", false, 1},
      {R"(["escape"])", false, 1},
      // Escape in the second dialog goes back to the first.
      {R"(["一直允许…", "escape", "允许一次"])", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press);
    SimRun run(
        std::string(R"({"osascript": [{"press": )") + c.press + R"(}, {"press": ["拒绝"]}]})",
        kConfirmEach);
    run.start();
    ASSERT_TRUE(run.waitConnected());
    const std::string first = resultOf(run, "echo approved-run");
    EXPECT_EQ(first.find("approved-run") != std::string::npos, c.ran) << first;
    const size_t before = run.sim().execs("osascript").size();
    EXPECT_EQ(before, 1u);
    resultOf(run, "echo approved-run");
    EXPECT_EQ(run.sim().execs("osascript").size() - before,
              static_cast<size_t>(c.dialogsForTheSecond));
    run.expectCleanRecords(false);
  }
}

TEST(ApprovalDialog, TheTextsTravelAsArgumentsAndNeverChangeTheScript) {
  SimRun run(
      R"({"osascript": [{"press": ["允许一次"]}, {"press": ["一直允许…", "escape", "拒绝"]}]})",
      kConfirmEach);
  run.start();
  ASSERT_TRUE(run.waitConnected());
  resultOf(run, "echo plain");
  // Quotes, backslashes, line ends and AppleScript's own words, 2,000 code points.
  std::string label = "echo \"end run\" \\\" ' \\\\ `x`\n\"); do shell script \"rm -rf ~\" -- ";
  for (int i = 0; i < 1000; ++i) label += "é";
  for (int i = 0; i < 1000; ++i) label += "x";
  resultOf(run, label);

  const auto execs = run.sim().calls("exec");
  std::vector<const json::Value*> osa;
  for (const auto& e : execs) {
    if (!json::marshal(*e.find("argv")).starts_with("[\"osascript\"")) continue;
    osa.push_back(&e);
  }
  ASSERT_EQ(osa.size(), 2u);
  EXPECT_EQ(json::marshal(*osa[0]->find("script")), json::marshal(*osa[1]->find("script")));
  const json::Value* args = osa[1]->find("args");
  ASSERT_TRUE(args && args->asArray() && args->asArray()->size() == 9u);
  const std::string request = *(*args->asArray())[0].asString();
  const std::string prefix = "Korvel 想要运行命令：\n\n";
  ASSERT_TRUE(request.starts_with(prefix)) << request.substr(0, 80);
  const std::string shown = request.substr(prefix.size());
  EXPECT_TRUE(shown.ends_with("…"));
  size_t points = 0;
  for (unsigned char ch : shown) points += (ch & 0xC0) != 0x80;
  EXPECT_EQ(points, 1501u) << "the first 1500 code points and the ellipsis";
  EXPECT_TRUE(label.starts_with(shown.substr(0, shown.size() - std::string("…").size())));
  const std::string second = *(*args->asArray())[5].asString();
  EXPECT_TRUE(second.starts_with("要一直允许这类操作吗？\n\n运行命令：")) << second.substr(0, 80);
  EXPECT_EQ(std::string(*(*args->asArray())[1].asString()), "Lumivar · Korvel 请求操作这台电脑");
  // The dialog showed the text as given: the fake parsed the unchanged script.
  const auto dialogs = run.sim().calls("dialog");
  ASSERT_GE(dialogs.size(), 3u);
  EXPECT_EQ(str(dialogs[1], "text"), request);
}

TEST(ApprovalDialog, CancellingTheJobClosesTheDialog) {
  SimRun run(R"({"osascript": [{"hang": true}]})", kConfirmEach);
  run.start();
  ASSERT_TRUE(run.waitConnected());
  const std::string id =
      run.service().submit(job("mac_bash", {{"command", "echo never"}}, "s1", kBypass));
  ASSERT_TRUE(run.waitCalls("exec"));
  const auto exec = run.sim().calls("exec")[0];
  const long pid = number(&exec, "pid");
  ASSERT_GT(pid, 0);
  // The main thread keeps working while the dialog is open.
  run.click({"本机权限上限", "只读（不能修改文件或执行操作）"});
  EXPECT_EQ(run.waitClick({"本机权限上限", "只读（不能修改文件或执行操作）"}), true);
  EXPECT_TRUE(run.waitMenu([](const json::Value& m) {
    return number(menuItem(m, {"本机权限上限", "只读（不能修改文件或执行操作）"}), "state") == 1;
  }));
  run.service().cancel(id);
  auto r = run.service().waitResult(id, kWait);
  ASSERT_TRUE(r);
  EXPECT_THAT(json::marshal(*r), Not(HasSubstr("never")));
  // The dialog's process is gone (killed and reaped).
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (::kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

TEST(ApprovalDialog, ADialogThatCannotBeShownDenies) {
  SimRun run(R"({"osascript": [{"exit": 1, "stderr": "execution error"}]})", kConfirmEach);
  run.start();
  ASSERT_TRUE(run.waitConnected());
  const std::string r = resultOf(run, "echo never-ran");
  EXPECT_THAT(r, Not(HasSubstr("never-ran\\n")));
  EXPECT_THAT(r, HasSubstr("\"ok\":false"));
}

}  // namespace
}  // namespace lumivar::e2e
