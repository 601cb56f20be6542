#include "install/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_platform_root.h"
#include "fakes/sim_dir.h"
#include "install/launch_agent.h"
#include "pairing/profile_store.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testutil::writeAll;
using Args = std::vector<std::string>;

const std::string kToken = "tok_abcdefghijklmnopqrstuvwxyz";

// What the dialogs were asked, in order; confirm answers as told.
struct Shown {
  std::vector<std::string> said;
  bool confirmWith = true;
  UninstallDialogs dialogs() {
    return UninstallDialogs{
        .message = [this](const std::string& text,
                          bool warning) { said.push_back((warning ? "warning: " : "") + text); },
        .confirm =
            [this](const std::string& message, const std::string& yes, const std::string& no) {
              said.push_back("confirm: " + message + " [" + yes + "|" + no + "]");
              return confirmWith;
            },
        .openURL = [this](const std::string& url) { said.push_back("open: " + url); },
    };
  }
};

const std::string kAsk =
    "confirm: 卸载 Lumivar 助手？\n卸载后 Korvel 将不能再操作这台 Mac，登录时也不会再自动连接。 "
    "[卸载|取消]";

class UninstallTest : public ::testing::Test {
 protected:
  UninstallTest()
      : service([this](httplib::Server& s) {
          s.Post("/device/revoke", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            revokes.push_back(req.get_header_value("Authorization") + " " +
                              req.get_header_value("Content-Type") + " " + req.body);
            res.status = 500;
          });
        }) {}

  void installEverything() {
    writeAll(fs::path(bundle) / "Contents/MacOS/lumivar-helper", "helper");
    writeAll(agentPlist(at.home), "plist");
    writeAll(fs::path(at.dataDirectory) / "settings-v12.json", "{}");
  }
  std::vector<std::string> revoked() {
    std::lock_guard lock(mu);
    return revokes;
  }

  testutil::FakePlatformRoot root;
  testutil::SimDir sim;
  testutil::TempDir home;
  Installation at{.home = home.path().string(),
                  .dataDirectory = (home / "Library/Application Support/Lumivar").string(),
                  .executable = "",
                  .uid = 501};
  std::string bundle = (home / "Applications/Lumivar Helper.app").string();
  std::mutex mu;
  std::vector<std::string> revokes;
  testutil::LoopbackServer service;
  Shown shown;
};

TEST_F(UninstallTest, NothingInstalledOnlySaysSo) {
  fs::create_directories(home / "Library");
  Uninstall(background(), at, service.origin(), shown.dialogs());
  EXPECT_THAT(shown.said, ElementsAre("这台 Mac 上没有安装 Lumivar 助手。"));
  EXPECT_TRUE(sim.calls("exec").empty());
  EXPECT_TRUE(fs::exists(home / "Library"));
}

TEST_F(UninstallTest, DecliningChangesNothing) {
  installEverything();
  shown.confirmWith = false;
  Uninstall(background(), at, service.origin(), shown.dialogs());
  EXPECT_THAT(shown.said, ElementsAre(kAsk));
  EXPECT_TRUE(sim.calls("exec").empty());
  EXPECT_TRUE(fs::exists(bundle) && fs::exists(agentPlist(at.home)) &&
              fs::exists(at.dataDirectory));
}

TEST_F(UninstallTest, RevokesStopsRemovesAndResetsThePermissions) {
  installEverything();
  ASSERT_TRUE(
      ProfileStore(at.dataDirectory + "/pairing-v12.json", service.origin()).Save(kToken).ok());
  Uninstall(background(), at, service.origin(), shown.dialogs());
  EXPECT_THAT(shown.said, ElementsAre(kAsk, "Lumivar 助手已卸载。",
                                      "open: " + service.origin() + "#helper-uninstalled"));
  EXPECT_THAT(revoked(), ElementsAre("Bearer " + kToken + " application/json {}"));
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(agentPlist(at.home)));
  EXPECT_FALSE(fs::exists(at.dataDirectory));
  const std::string label = AgentLabel;
  EXPECT_THAT(sim.execs("launchctl"), ElementsAre(Args{"bootout", "gui/501/" + label}));
  EXPECT_THAT(sim.execs("tccutil"), ElementsAre(Args{"reset", "ScreenCapture", label},
                                                Args{"reset", "Accessibility", label}));
}

TEST_F(UninstallTest, OnlyTheDataDirectoryLeftIsStillRemoved) {
  // A profile of another origin revokes nothing.
  fs::create_directories(at.dataDirectory);
  ASSERT_TRUE(ProfileStore(at.dataDirectory + "/pairing-v12.json", "https://elsewhere.example/")
                  .Save(kToken)
                  .ok());
  Uninstall(background(), at, service.origin(), shown.dialogs());
  EXPECT_THAT(shown.said, ElementsAre(kAsk, "Lumivar 助手已卸载。",
                                      "open: " + service.origin() + "#helper-uninstalled"));
  EXPECT_TRUE(revoked().empty());
  EXPECT_FALSE(fs::exists(at.dataDirectory));
}

TEST_F(UninstallTest, AServiceThatIsGoneDoesNotStopIt) {
  installEverything();
  const std::string gone = "http://127.0.0.1:1/";
  ASSERT_TRUE(ProfileStore(at.dataDirectory + "/pairing-v12.json", gone).Save(kToken).ok());
  Uninstall(background(), at, gone, shown.dialogs());
  EXPECT_THAT(shown.said,
              ElementsAre(kAsk, "Lumivar 助手已卸载。", "open: " + gone + "#helper-uninstalled"));
  EXPECT_FALSE(fs::exists(at.dataDirectory));
}

TEST_F(UninstallTest, WhatCannotBeRemovedIsAWarning) {
  installEverything();
  // A folder where the agent's file belongs cannot be unlinked.
  fs::remove(agentPlist(at.home));
  writeAll(fs::path(agentPlist(at.home)) / "inside", "x");
  Uninstall(background(), at, service.origin(), shown.dialogs());
  EXPECT_THAT(shown.said,
              ElementsAre(kAsk, "warning: 有些文件未能删除。请重启 Mac 后再运行一次卸载程序。"));
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(at.dataDirectory));
  EXPECT_EQ(sim.execs("tccutil").size(), 2u);
}

}  // namespace
}  // namespace lumivar
