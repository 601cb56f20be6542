#include "infotools/environment_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "fakes/fake_platform_root.h"
#include "fakes/sim_dir.h"
#include "infotools/info_registration.h"
#include "testing/env.h"
#include "testing/json_members.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::FakePlatformRoot;
using testutil::keys;
using testutil::member;
using testutil::ScopedEnv;
using testutil::SimDir;
using testutil::TempDir;
using testutil::writeAll;

std::string hostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

class Environment : public ::testing::Test {
 protected:
  Environment() {
    fs::create_directories(home_);
    fs::create_directories(project_ / "sub");
    src_.settings = std::make_shared<Settings>();
    src_.files = std::make_shared<FileTools>(src_.settings, std::make_shared<PathLocks>());
  }

  json::Value run(const std::string& mode = "default", const FactLimits& limits = {}) {
    return environment(background(), src_, "s1", mode, limits);
  }

  FakePlatformRoot root_;
  SimDir sim_;
  TempDir tmp_;
  const fs::path home_ = tmp_ / "home";
  const fs::path project_ = tmp_ / "project";
  ScopedEnv homeVar_{"HOME", home_.string()};
  ScopedEnv shellVar_{"SHELL", "/bin/bash"};
  EnvironmentSources src_;
};

TEST_F(Environment, NormalAnswersGiveTheExactKeys) {
  // The login shell's PATH decides which tools are found.
  const fs::path a = tmp_ / "a", b = tmp_ / "b";
  for (const auto& p : {a / "python3", b / "python3", b / "cursor", a / "pod"}) {
    writeAll(p, "#!/bin/sh\n");
    fs::permissions(p, p.filename() == "pod" ? fs::perms::owner_read : fs::perms::owner_all);
  }
  writeAll(home_ / ".bash_profile",
           "export PATH=\"" + a.string() + ":" + b.string() + ":$PATH\"\n");
  src_.loginEnv = std::make_shared<LoginEnvironment>();
  src_.settings->SetProjectFolder(project_.string());
  src_.settings->SetCap(CapConfirmEach);
  src_.files->SetWorkingDirectory("s1", (project_ / "sub").string());
  src_.screen.displays = [] {
    return std::optional<std::vector<MonitorBox>>(
        {{true, 0, 0, 1512.7, 982.2}, {false, -1920.5, 10.9, 1920, 1080}});
  };
  src_.screen.screenRecording = [] { return true; };
  src_.screen.accessibility = [] { return false; };

  const json::Value r = run("acceptEdits");
  EXPECT_EQ(keys(r), (std::vector<std::string>{
                         "ok", "user", "computer", "os", "architecture", "home", "desktop",
                         "documents", "downloads", "project_folder", "cwd", "shell",
                         "permission_mode", "local_limit", "helper_version", "macos_permissions",
                         "monitors", "developer_tools_on_path", "installed_programs_hint"}));
  EXPECT_NE(member(r, "user"), "\"\"");
  EXPECT_EQ(member(r, "computer"), "\"Simulated Mac\"");
  EXPECT_EQ(member(r, "os"), "\"macOS 14.5 (23F79)\"");
  const std::string home = json::marshal(home_.string());
  EXPECT_EQ(member(r, "home"), home);
  EXPECT_EQ(member(r, "desktop"), json::marshal((home_ / "Desktop").string()));
  EXPECT_EQ(member(r, "documents"), json::marshal((home_ / "Documents").string()));
  EXPECT_EQ(member(r, "downloads"), json::marshal((home_ / "Downloads").string()));
  EXPECT_EQ(member(r, "project_folder"), json::marshal(project_.string()));
  EXPECT_EQ(member(r, "cwd"), json::marshal((project_ / "sub").string()));
  EXPECT_EQ(member(r, "shell"), "\"/bin/bash（使用登录终端的环境变量）\"");
  EXPECT_EQ(member(r, "permission_mode"), "\"acceptEdits\"");
  EXPECT_EQ(member(r, "local_limit"), "\"每一步都在这台电脑上确认\"");
  EXPECT_EQ(member(r, "helper_version"), "13");
  EXPECT_EQ(member(r, "macos_permissions"), R"({"screen_recording":true,"accessibility":false})");
  EXPECT_EQ(member(r, "monitors"),
            R"([{"index":0,"primary":true,"width":1512,"height":982,"x":0,"y":0},)"
            R"({"index":1,"primary":false,"width":1920,"height":1080,"x":-1920,"y":10}])");
  const json::Value* tools = r.find("developer_tools_on_path");
  ASSERT_TRUE(tools);
  EXPECT_EQ(member(*tools, "python3"), json::marshal((a / "python3").string()));
  EXPECT_EQ(member(*tools, "cursor"), json::marshal((b / "cursor").string()));
  EXPECT_EQ(member(*tools, "pod"), "<absent>");
  EXPECT_EQ(
      member(r, "installed_programs_hint"),
      R"("需要打开的软件不在 PATH 上时，可以用 mac_bash 运行 ls /Applications ~/Applications 查找，再用 open -a \"应用名\" 打开。")");
  EXPECT_EQ(sim_.execs("scutil"),
            (std::vector<std::vector<std::string>>{{"--get", "ComputerName"}}));
}

TEST_F(Environment, RosettaAdviceOnlyWhenTranslatedIsExactlyOne) {
#if defined(__x86_64__)
  EXPECT_EQ(member(run(), "architecture"), "\"Intel (x86_64)\"");
#endif
  struct Case {
    std::string answer;
    bool advice;
  };
  for (const auto& c : std::vector<Case>{{R"({"stdout": "1\n"})", true},
                                         {R"({"stdout": "0"})", false},
                                         {R"({"stdout": "11"})", false},
                                         {R"({"exit": 1})", false}}) {
    sim_.configure(R"({"tools": {"sysctl": {"answers": {"sysctl.proc_translated": )" + c.answer +
                   "}}}}");
    const json::Value r = run();
    EXPECT_EQ(member(r, "rosetta"),
              c.advice
                  ? "\"Intel 版助手正在 Apple 芯片上通过 Rosetta 运行；建议安装 Apple 芯片版。\""
                  : "<absent>")
        << c.answer;
    if (c.advice) {
      EXPECT_EQ(keys(r)[5], "rosetta");
    }
  }
}

TEST_F(Environment, MissingFactsFallBackOrLeaveTheirKeysOut) {
  // No project folder, no screens, no computer name, no sw_vers.
  sim_.configure(R"({"tools": {"scutil": {"hang": true}}})");
  root_.removeTool("sw_vers");
  FactLimits limits;
  limits.scutil = 200ms;
  json::Value r = run("plan", limits);
  EXPECT_EQ(member(r, "project_folder"), "null");
  EXPECT_EQ(member(r, "cwd"), json::marshal(home_.string()));
  EXPECT_EQ(member(r, "computer"), hostName().empty() ? "<absent>" : json::marshal(hostName()));
  EXPECT_EQ(member(r, "os"), "\"()\"");
  EXPECT_EQ(member(r, "monitors"), "<absent>");
  EXPECT_EQ(member(r, "macos_permissions"), R"({"screen_recording":false,"accessibility":false})");
  EXPECT_EQ(member(r, "local_limit"), "\"跟随网页上选择的权限模式\"");

  // A display list that cannot be read, or holds no display, gives no "monitors".
  sim_.configure("{}");
  src_.screen.displays = [] { return std::optional<std::vector<MonitorBox>>(); };
  EXPECT_EQ(member(run(), "monitors"), "<absent>");
  src_.screen.displays = [] { return std::optional<std::vector<MonitorBox>>({}); };
  EXPECT_EQ(member(run(), "monitors"), "<absent>");
}

TEST(LocalLimit, TextsOfTheCeilings) {
  EXPECT_EQ(localLimitText(CapFollowWeb), "跟随网页上选择的权限模式");
  EXPECT_EQ(localLimitText(CapConfirmEach), "每一步都在这台电脑上确认");
  EXPECT_EQ(localLimitText(CapReadOnly), "只读（不能修改文件或执行操作）");
  EXPECT_EQ(localLimitText(CapPaused), "暂停（禁止一切操作）");
  EXPECT_EQ(localLimitText(7), "跟随网页上选择的权限模式");
  EXPECT_EQ(localLimitText(-1), "跟随网页上选择的权限模式");
}

TEST(InfoPlans, PlainReadsThatIgnoreTheirArguments) {
  auto job = std::make_shared<Job>();
  job->Scope = "s1";
  job->args = Args(json::Value(json::Object{{"anything", 1}}));
  const std::vector<std::pair<ActionPlan, std::string>> plans = {
      {envPlan({}, job), "environment"}, {systemInfoPlan(job), "system info"}};
  for (const auto& [p, label] : plans) {
    EXPECT_EQ(p.Class, ClassRead);
    EXPECT_EQ(p.Kind, "read");
    EXPECT_EQ(p.Label, label);
    EXPECT_EQ(p.RuleKey, "read");
    EXPECT_FALSE(p.Internal || p.PausedOK || p.DenyReadOnly || p.InsideProject || p.SelfAuthorized);
    EXPECT_EQ(p.Activity, "");
    EXPECT_TRUE(p.Run);
  }
}

}  // namespace
}  // namespace lumivar
