// The helper under the simulated launchd after a first start: how its ends
// decide whether launchd starts it again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/e2e/sim/student_mac.h"

namespace lumivar::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kLost =
    "这台 Mac 与 Lumivar 的连接已失效。\n请登录 Lumivar 网页，再打开一次 Lumivar Helper 重新连接。";

// A rejected token ends the agent's copy with status 0, so launchd leaves it
// stopped until the next login.
TEST(LaunchAgent, ALostPairingEndsItForGood) {
  StudentMac mac;
  const pid_t agent = mac.installAndPair();
  ASSERT_GT(agent, 0);
  mac.service().revokeToken();
  ASSERT_TRUE(mac.waitLaunchd("exit", 1)) << mac.agentOutput();
  const auto exit = mac.launchd("exit")[0];
  EXPECT_EQ(longOf(exit, "pid"), agent);
  EXPECT_EQ(longOf(exit, "status"), 0) << mac.agentOutput();
  EXPECT_FALSE(fs::exists(mac.profile()));
  EXPECT_THAT(shownTexts(mac.sim()), Contains(kLost));
  const RunOutput print = mac.launchctl({"print", mac.target()});
  EXPECT_TRUE(print.ok()) << print.output;
  EXPECT_THAT(print.output, HasSubstr("state = not running"));
  EXPECT_THAT(print.output, HasSubstr("last exit code = 0"));
  EXPECT_EQ(mac.launchd("start").size(), 1u);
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
