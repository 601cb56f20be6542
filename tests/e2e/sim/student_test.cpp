// The student's starts on the simulated Mac: the sim-flavour binary without
// --pair-local, reaching the local service through LUMIVAR_SIM_ORIGIN, with
// its pairing stored in the data directory or made through the browser.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/sim/sim_run.h"

namespace lumivar::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kGreeting = "已连接。点菜单栏的 Lumivar 图标可以选择项目文件夹和本机权限上限。";
const std::string kLost =
    "这台 Mac 与 Lumivar 的连接已失效。\n请登录 Lumivar 网页，再打开一次 Lumivar Helper 重新连接。";

// The arguments of every osascript start after its script lines.
std::vector<std::string> shownTexts(SimDir& sim) {
  std::vector<std::string> out;
  for (const auto& c : sim.calls("exec")) {
    const json::Value* args = c.find("args");
    if (!args || !args->asArray()) continue;
    for (const auto& a : *args->asArray()) {
      if (a.asString()) out.push_back(*a.asString());
    }
  }
  return out;
}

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

TEST_F(StudentStart, AReconnectWithoutAPairingEndsQuietly) {
  start({"--reconnect"});
  auto exit = run.helper().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  EXPECT_TRUE(run.sim().calls().empty()) << json::marshal(run.sim().calls()[0]);
  EXPECT_EQ(run.helper().stderrText(), "");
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

// Plays the browser the pairing page drives: back to the port in the URL's
// fragment with the service's code.
int sendCode(const std::string& url, const std::string& code) {
  const std::string fragment = url.substr(url.find("#assistant=") + 11);
  const int port = std::stoi(fragment.substr(0, fragment.find('.')));
  const std::string state = fragment.substr(fragment.find('.') + 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /link?state=" + state + "&code=" + code + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 303") ? 303 : 0;
}

TEST_F(StudentStart, AFirstStartPairsThroughTheBrowserAndHandsOverToTheAgent) {
  // Started from a download, with a pairing stored: a copy outside the
  // installed place installs and pairs anew.
  storePairing();
  const fs::path bundle = run.tmp().path() / "Downloads" / "Lumivar Helper.app";
  const fs::path exe = bundle / "Contents" / "MacOS" / "lumivar-helper";
  fs::create_directories(exe.parent_path());
  fs::copy_file(helperBinary(), exe);
  start({"-psn_0_42"}, exe);

  std::string url;
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (url.empty() && std::chrono::steady_clock::now() < end) {
    for (const auto& args : run.sim().execs("open")) {
      if (!args.empty()) url = args.back();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_THAT(url, ::testing::StartsWith(run.service().origin() + "#assistant="));
  EXPECT_EQ(sendCode(url, run.service().code()), 303);

  auto exit = run.helper().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  std::ifstream in(profile());
  const std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(saved, HasSubstr(run.service().token()));
  const auto launchctl = run.sim().execs("launchctl");
  ASSERT_FALSE(launchctl.empty());
  EXPECT_EQ(launchctl.back().front(), "bootstrap");
  EXPECT_TRUE(fs::exists(launchctl.back().back())) << launchctl.back().back();
  EXPECT_THAT(run.helper().logText(), HasSubstr("paired; the launch agent took over"));
}

}  // namespace
}  // namespace lumivar::e2e
