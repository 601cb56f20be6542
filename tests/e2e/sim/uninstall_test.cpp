// The uninstaller (--uninstall) on the simulated Mac, after a first start
// left the bundle, the agent and the data directory behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sim/student_mac.h"

namespace lumivar::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kAsk =
    "卸载 Lumivar 助手？\n卸载后 Korvel 将不能再操作这台 Mac，登录时也不会再自动连接。";

TEST(Uninstall, RemovesEverythingAfterAsking) {
  StudentMac mac;
  const pid_t agent = mac.installAndPair();
  ASSERT_GT(agent, 0);
  // The confirmation's last argument is its confirm button.
  mac.configure(R"({"tools": {"osascript": {"answers": {"卸载": {"press": ["卸载"]}}}}})", false);
  const size_t launchctlBefore = mac.sim().execs("launchctl").size();
  auto exit = mac.start({"--uninstall"}).waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();

  const auto revokes = mac.service().received("device/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].authorization, "Bearer " + mac.service().token());
  const auto launchctl = mac.sim().execs("launchctl");
  ASSERT_EQ(launchctl.size(), launchctlBefore + 1);
  EXPECT_THAT(launchctl.back(), ElementsAre("bootout", mac.target()));
  ASSERT_EQ(mac.launchd("exit").size(), 1u);
  EXPECT_EQ(longOf(mac.launchd("exit")[0], "pid"), agent);
  EXPECT_EQ(mac.launchctl({"print", mac.target()}).status.code, 113);

  EXPECT_FALSE(fs::exists(mac.installed()));
  EXPECT_FALSE(fs::exists(mac.agentPlist()));
  EXPECT_FALSE(fs::exists(mac.dataDir()));
  EXPECT_THAT(mac.sim().execs("tccutil"),
              ElementsAre(ElementsAre("reset", "ScreenCapture", AgentLabel),
                          ElementsAre("reset", "Accessibility", AgentLabel)));
  const auto shown = shownTexts(mac.sim());
  EXPECT_THAT(shown, Contains(kAsk));
  EXPECT_THAT(shown, Contains("Lumivar 助手已卸载。"));
  EXPECT_THAT(mac.sim().execs("open").back(),
              ElementsAre(mac.service().origin() + "#helper-uninstalled"));
}

// A Mac where only the data directory is left: asked, revoked, removed.
TEST(Uninstall, OnlyTheDataDirectoryLeft) {
  StudentMac mac;
  fs::create_directories(mac.dataDir() / "logs");
  std::ofstream(mac.profile()) << json::marshal(
      json::Value::record({{"origin", mac.service().origin()}, {"token", mac.service().token()}}));
  mac.configure(R"({"tools": {"osascript": {"answers": {"卸载": {"press": ["卸载"]}}}}})", false);
  auto exit = mac.start({"--uninstall"}).waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  EXPECT_THAT(shownTexts(mac.sim()), Contains(kAsk));
  ASSERT_EQ(mac.service().received("device/revoke").size(), 1u);
  EXPECT_FALSE(fs::exists(mac.dataDir()));
  EXPECT_THAT(shownTexts(mac.sim()), Contains("Lumivar 助手已卸载。"));
}

TEST(Uninstall, NothingInstalledOnlySaysSo) {
  StudentMac mac;
  mac.configure("{}", false);
  auto exit = mac.start({"--uninstall"}).waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  const auto shown = shownTexts(mac.sim());
  EXPECT_THAT(shown, Contains("这台 Mac 上没有安装 Lumivar 助手。"));
  EXPECT_THAT(shown, Not(Contains(kAsk)));
  EXPECT_THAT(mac.sim().execs("launchctl"), IsEmpty());
  EXPECT_THAT(mac.sim().execs("tccutil"), IsEmpty());
  EXPECT_THAT(mac.service().received("device/revoke"), IsEmpty());
  EXPECT_FALSE(fs::exists(mac.dataDir()));
}

}  // namespace
}  // namespace lumivar::e2e
