#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/fd.h"
#include "base/joining_thread.h"
#include "fakes/fake_platform_root.h"
#include "fakes/sim_dir.h"
#include "install/install.h"
#include "install/launch_agent.h"
#include "pairing/profile_store.h"
#include "testing/http_server.h"
#include "testing/scripted_peer.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

const std::string kCode = "abcdefghijklmnopqrstuvwx";
const std::string kToken = "tok_abcdefghijklmnopqrstuvwxyz";

// Plays the browser: sends the page's code back to the port in the fragment.
void browse(const std::string& url, const std::string& code) {
  const std::string fragment = url.substr(url.find("#assistant=") + 11);
  const int port = std::stoi(fragment.substr(0, fragment.find('.')));
  const std::string state = fragment.substr(fragment.find('.') + 1);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const std::string request =
      "GET /link?state=" + state + "&code=" + code + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(fd.get(), request.data(), request.size(), testutil::kNoSigPipe);
  char buf[512];
  while (::recv(fd.get(), buf, sizeof buf, 0) > 0) {
  }
}

class StudentTokenTest : public ::testing::Test {
 protected:
  StudentTokenTest()
      : service([this](httplib::Server& s) {
          s.Post("/device/pair", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            pairBodies.push_back(req.body);
            res.status = pairStatus;
            res.set_content(R"({"token":")" + kToken + R"(","remembered":)" +
                                (remembered ? "true" : "false") + "}",
                            "application/json");
          });
        }),
        store(at.dataDirectory + "/pairing-v12.json", service.origin()) {
    fs::create_directories(at.dataDirectory);
  }

  std::optional<std::string> start(bool allowInstall) {
    return studentToken(background(), allowInstall, store, at, dialogs());
  }
  StudentDialogs dialogs() {
    return StudentDialogs{
        .message = [this](const std::string& text,
                          bool warning) { said.push_back((warning ? "warning: " : "") + text); },
        .openURL = [this](const std::string& url) -> Expected<void, std::string> {
          opened.push_back(url);
          if (!openFailure.empty()) return openFailure;
          browser = JoiningThread([url] { browse(url, kCode); });
          return {};
        },
    };
  }
  std::vector<std::string> pairs() {
    std::lock_guard lock(mu);
    return pairBodies;
  }

  testutil::FakePlatformRoot root;
  testutil::SimDir sim;
  testutil::TempDir home;
  std::mutex mu;
  std::vector<std::string> pairBodies;
  int pairStatus = 200;
  bool remembered = true;
  testutil::LoopbackServer service;
  Installation at{
      .home = home.path().string(),
      .dataDirectory = (home / "Library/Application Support/Lumivar").string(),
      .executable = (home / "Downloads/Lumivar Helper.app/Contents/MacOS/lumivar-helper").string(),
      // The simulated launchd keeps the agents of the user that runs it only.
      .uid = ::getuid()};
  ProfileStore store;
  std::vector<std::string> said;
  std::vector<std::string> opened;
  std::string openFailure;
  JoiningThread browser;
};

TEST_F(StudentTokenTest, AReconnectStartUsesOnlyTheStoredPairing) {
  EXPECT_EQ(start(false), std::nullopt);
  EXPECT_THAT(said, IsEmpty());
  EXPECT_THAT(opened, IsEmpty());
  EXPECT_THAT(sim.calls("exec"), IsEmpty());

  ASSERT_TRUE(store.Save(kToken).ok());
  EXPECT_EQ(start(false), kToken);
  EXPECT_THAT(opened, IsEmpty());
  EXPECT_THAT(sim.calls("exec"), IsEmpty());
}

TEST_F(StudentTokenTest, TheInstalledCopyConnectsWithItsStoredPairing) {
  ASSERT_TRUE(store.Save(kToken).ok());
  at.executable = installedExecutable(at);
  EXPECT_EQ(start(true), kToken);
  EXPECT_THAT(opened, IsEmpty());
  EXPECT_THAT(sim.calls("exec"), IsEmpty());
}

TEST_F(StudentTokenTest, ACopyElsewhereInstallsPairsAndHandsOverToTheAgent) {
  ASSERT_TRUE(ProfileStore(store.path(), store.origin()).Save("old_token_abcdefghijkl").ok());
  // A downloaded bundle whose program the agent can run.
  testutil::writeAll(at.executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(at.executable, fs::perms::owner_all);
  EXPECT_EQ(start(true), std::nullopt);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_THAT(opened[0], ::testing::StartsWith(service.origin() + "#assistant="));
  ASSERT_EQ(pairs().size(), 1u);
  EXPECT_THAT(pairs()[0], ::testing::HasSubstr(R"("code":")" + kCode + "\""));
  EXPECT_EQ(store.Load(), kToken);
  const std::string label = AgentLabel;
  EXPECT_THAT(sim.execs("launchctl"),
              ElementsAre(Args{"bootout", agentTarget(at.uid)},
                          Args{"bootstrap", userDomain(at.uid), agentPlist(at.home)}));
  const auto agentRuns = sim.calls("launchd");
  ASSERT_FALSE(agentRuns.empty());  // RunAtLoad: started before bootstrap returned
  const json::Value* argv = agentRuns[0].find("argv");
  ASSERT_TRUE(argv && argv->asArray() && !argv->asArray()->empty());
  EXPECT_EQ(*(*argv->asArray())[0].asString(), installedExecutable(at));
  EXPECT_TRUE(fs::exists(agentPlist(at.home)));
  EXPECT_THAT(said, IsEmpty());
}

TEST_F(StudentTokenTest, APairingNotRememberedStaysInThisProcess) {
  remembered = false;
  EXPECT_EQ(start(true), kToken);
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_EQ(sim.execs("launchctl").size(), 1u);  // the bootout of Install only
  EXPECT_THAT(said, IsEmpty());
}

TEST_F(StudentTokenTest, AnAgentThatDoesNotStartLeavesThisProcessConnected) {
  sim.configure(R"({"tools": {"launchctl": {"exit": 5}}})");
  EXPECT_EQ(start(true), kToken);
  EXPECT_EQ(store.Load(), kToken);
  EXPECT_EQ(sim.execs("launchctl").size(), 3u);  // bootout, bootstrap, kickstart

  // Without an agent file there is no agent to start.
  sim.configure("{}");
  fs::remove_all(home / "Library/LaunchAgents");
  testutil::writeAll(home / "Library/LaunchAgents", "not a folder");
  fs::remove(store.path());
  EXPECT_EQ(start(true), kToken);
  EXPECT_EQ(store.Load(), kToken);
  EXPECT_EQ(sim.execs("launchctl").size(), 4u);  // one more bootout, no bootstrap
}

TEST_F(StudentTokenTest, FailuresAreShownAndEndTheStart) {
  openFailure = "exec: open: not found";
  EXPECT_EQ(start(true), std::nullopt);
  EXPECT_THAT(said, ElementsAre("warning: 无法打开 Lumivar 网页：exec: open: not found"));
  EXPECT_THAT(pairs(), IsEmpty());

  said.clear();
  openFailure.clear();
  pairStatus = 401;
  EXPECT_EQ(start(true), std::nullopt);
  EXPECT_THAT(
      said, ElementsAre("warning: 连接 Lumivar 失败：连接码已失效，请回到 Lumivar 网页重新连接。"));
  EXPECT_FALSE(fs::exists(store.path()));
}

}  // namespace
}  // namespace lumivar
