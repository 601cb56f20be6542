// The helper under the simulated launchd after a first start: how its ends
// decide whether launchd starts it again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/e2e/sim/student_mac.h"

namespace lumivar::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kLost =
    "这台 Mac 与 Lumivar 的连接已失效。\n请登录 Lumivar 网页，再打开一次 Lumivar Helper 重新连接。";

// Every ordinary end of the agent's copy has status 0, so launchd leaves it
// stopped until the next login: a token the service rejects (the pairing
// goes, with a notice), Disconnect and Quit from the menu.
TEST(LaunchAgent, OrdinaryEndsAreNotRestarted) {
  enum End { rejected, disconnected, quit };
  const struct {
    const char* name;
    End end;
    bool pairingKept;
  } cases[] = {{"the service rejects the token", rejected, false},
               {"Disconnect from the menu", disconnected, false},
               {"Quit from the menu", quit, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StudentMac mac;
    // The disconnect confirmation's last argument is its confirm button.
    const pid_t agent = mac.installAndPair(
        R"({"tools": {"osascript": {"answers": {"断开": {"press": ["断开"]}}}}})");
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(mac.waitConnectedMenu());
    switch (c.end) {
      case rejected:
        mac.service().revokeToken();
        break;
      case disconnected:
        EXPECT_TRUE(mac.click({"断开这台 Mac 与 Lumivar 的连接"}));
        break;
      case quit:
        EXPECT_TRUE(mac.click({"退出（下次登录会自动连接）"}));
        break;
    }
    ASSERT_TRUE(mac.waitLaunchd("exit", 1)) << mac.agentOutput();
    const auto exit = mac.launchd("exit")[0];
    EXPECT_EQ(longOf(exit, "pid"), agent);
    EXPECT_EQ(longOf(exit, "status"), 0) << mac.agentOutput();
    EXPECT_EQ(fs::exists(mac.profile()), c.pairingKept);
    EXPECT_EQ(std::ranges::count(shownTexts(mac.sim()), kLost), c.end == rejected ? 1 : 0);
    EXPECT_EQ(mac.service().received("device/revoke").size(), c.end == disconnected ? 1u : 0u);
    const RunOutput print = mac.launchctl({"print", mac.target()});
    EXPECT_TRUE(print.ok()) << print.output;
    EXPECT_THAT(print.output, HasSubstr("state = not running"));
    EXPECT_THAT(print.output, HasSubstr("last exit code = 0"));
    EXPECT_EQ(mac.launchd("start").size(), 1u);
  }
}

// A boot-out (logout, or a new copy being installed) right after the start,
// while the greeting is still on its way: the copy ends with status 0 and
// nothing it still runs touches what the process's exit has freed.
TEST(LaunchAgent, ABootOutRightAfterTheStartEndsItCleanly) {
  StudentMac mac;
  const pid_t agent = mac.installAndPair();
  ASSERT_GT(agent, 0);
  const RunOutput bootout = mac.launchctl({"bootout", mac.target()});
  EXPECT_TRUE(bootout.ok()) << bootout.output;
  const auto exits = mac.launchd("exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(longOf(exits[0], "pid"), agent);
  EXPECT_EQ(longOf(exits[0], "status"), 0) << mac.agentOutput();
  EXPECT_EQ(mac.agentOutput().find("Sanitizer"), std::string::npos) << mac.agentOutput();
}

// Restart under launchd exits 75; launchd starts the helper again once the
// throttle interval since the last start has passed.
TEST(LaunchAgent, RestartFromTheMenuComesBackAfterTheThrottle) {
  StudentMac mac;
  const pid_t first = mac.installAndPair();
  ASSERT_GT(first, 0);
  const long long firstStart = startTicks(first);
  ASSERT_TRUE(mac.waitConnectedMenu());
  ASSERT_TRUE(mac.click({"重新启动助手"}));

  ASSERT_TRUE(mac.waitLaunchd("exit", 1)) << mac.agentOutput();
  const auto exit = mac.launchd("exit")[0];
  EXPECT_EQ(longOf(exit, "pid"), first);
  EXPECT_EQ(longOf(exit, "status"), 75) << mac.agentOutput();
  const pid_t second = mac.waitAgentConnected(2);
  ASSERT_GT(second, 0);
  const double apart = static_cast<double>(startTicks(second) - firstStart) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_GE(apart, 5.0);
  EXPECT_THAT(stringsOf(mac.launchd("start")[1], "argv"),
              ElementsAre(mac.installedExecutable().string(), "--reconnect"));
  EXPECT_TRUE(mac.waitConnectedMenu());
  EXPECT_EQ(mac.launchd("exit").size(), 1u);
}

}  // namespace
}  // namespace lumivar::e2e
