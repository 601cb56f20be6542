// The student's reconnect starts on the simulated Mac: the sim-flavour binary
// without --pair-local, reaching the local service through
// LUMIVAR_SIM_ORIGIN, with the pairing stored in the data directory (the
// first start through the browser is in install_test.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/sim/student_mac.h"

namespace lumivar::e2e {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kGreeting = "已连接。点菜单栏的 Lumivar 图标可以选择项目文件夹和本机权限上限。";
const std::string kLost =
    "这台 Mac 与 Lumivar 的连接已失效。\n请登录 Lumivar 网页，再打开一次 Lumivar Helper 重新连接。";

class StudentStart : public ::testing::Test {
 protected:
  explicit StudentStart(const std::string& config = "{}") : run(config) {}

  fs::path profile() const { return run.tmp().path() / "data" / "pairing-v12.json"; }
  void storePairing() {
    fs::create_directories(profile().parent_path());
    std::ofstream(profile()) << json::marshal(json::Value::record(
        {{"origin", run.service().origin()}, {"token", run.service().token()}}));
  }
  void start(std::vector<std::string> args, fs::path binary = {}) {
    run.start(HelperOptions{.args = std::move(args),
                            .env = {{"LUMIVAR_SIM_ORIGIN", run.service().origin()}},
                            .binary = std::move(binary)});
  }

  SimRun run;
};

// The launch agent's start finds no pairing for this service: it ends at
// once with status 0 and shows nothing, so launchd does not start it again.
TEST(StudentReconnect, WithoutAPairingOfThisServiceEndsQuietly) {
  enum Stored { nothing, withoutTrailingSlash, withAnotherSlash };
  const struct {
    const char* name;
    Stored stored;
  } cases[] = {{"no profile", nothing},
               {"origin without its trailing slash", withoutTrailingSlash},
               {"origin with one more slash", withAnotherSlash}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StudentMac mac;
    mac.configure("{}", false);
    const std::string origin = mac.service().origin();
    if (c.stored != nothing) {
      const std::string stored =
          c.stored == withAnotherSlash ? origin + "/" : origin.substr(0, origin.size() - 1);
      fs::create_directories(mac.dataDir());
      std::ofstream(mac.profile()) << json::marshal(
          json::Value::record({{"origin", stored}, {"token", mac.service().token()}}));
    }
    Helper& helper =
        mac.start({"--reconnect"}, mac.downloadedExecutable(), {{"XPC_SERVICE_NAME", AgentLabel}});
    auto exit = helper.waitExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success()) << exit->describe();
    EXPECT_TRUE(mac.sim().calls().empty()) << json::marshal(mac.sim().calls()[0]);
    EXPECT_EQ(helper.stderrText(), "");
    EXPECT_THAT(mac.service().received("device/take"), IsEmpty());
    EXPECT_EQ(fs::exists(mac.profile()), c.stored != nothing);
  }
}

TEST_F(StudentStart, AStoredPairingConnectsAndItsLossIsAnnounced) {
  storePairing();
  start({"--student-reconnect"});
  ASSERT_TRUE(run.waitConnected()) << json::marshal(run.lastMenu());
  EXPECT_THAT(shownTexts(run.sim()), Contains(kGreeting));
  run.service().revokeToken();
  auto exit = run.helper().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_THAT(shownTexts(run.sim()), Contains(kLost));
  run.expectCleanRecords(true);
}

class StudentUnpair : public StudentStart {
 protected:
  // The greeting takes the first answer, the disconnect confirmation the second.
  StudentUnpair() : StudentStart(R"({"osascript": [{}, {"press": ["断开"]}]})") {}
};

TEST_F(StudentUnpair, DisconnectingDeletesThePairing) {
  storePairing();
  start({"--reconnect"});
  ASSERT_TRUE(run.waitConnected()) << json::marshal(run.lastMenu());
  run.click({"断开这台 Mac 与 Lumivar 的连接"});
  auto exit = run.helper().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  EXPECT_FALSE(fs::exists(profile()));
  // The revoke ends the job loop as a lost pairing would; nothing says so.
  EXPECT_THAT(shownTexts(run.sim()), Not(Contains(kLost)));
}

}  // namespace
}  // namespace lumivar::e2e
