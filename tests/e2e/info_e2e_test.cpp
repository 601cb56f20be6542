// The environment and system-information tools through the real binary: the
// result shapes, and how the permission decision treats them (plain reads:
// run without a question under every ceiling but the pause).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "build_sim.h"
#include "testing/json_members.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::keys;

TEST(Info, BothToolsRunWithoutAQuestionWhenEachStepIsConfirmed) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  auto project = tmp.path() / "project";
  std::filesystem::create_directories(project);
  std::string settings = (tmp.path() / "settings.json").string();
  std::ofstream(settings) << R"({"local_cap":1,"project_folder":")" + project.string() + "\"}";
  Helper helper(&service, tmp,
                {.env = {{"LUMIVAR_TEST_SETTINGS", settings},
                         {"LUMIVAR_TEST_LOCAL_ANSWER", "deny"},
                         {"SHELL", "/bin/bash"}}});

  std::string id = service.submit(job("mac_env", {{"ignored", true}}, "S", {{"mode", "plan"}}));
  auto env = service.waitResult(id, kWait);
  ASSERT_TRUE(env);
  EXPECT_EQ(json::marshal(*env->find("ok")), "true");
  EXPECT_EQ(str(*env, "project_folder"), project.string());
  EXPECT_EQ(str(*env, "cwd"), project.string());
  EXPECT_EQ(str(*env, "home"), tmp.path().string());
  EXPECT_EQ(str(*env, "permission_mode"), "plan");
  EXPECT_EQ(str(*env, "local_limit"), "每一步都在这台电脑上确认");
  EXPECT_EQ(str(*env, "shell"), "/bin/bash（使用登录终端的环境变量）");
  EXPECT_EQ(json::marshal(*env->find("helper_version")), "13");
  // git is on every PATH the tests run with.
  const json::Value* tools = env->find("developer_tools_on_path");
  ASSERT_TRUE(tools);
  EXPECT_THAT(str(*tools, "git"), HasSubstr("/git"));
  // The graphics bindings answer: on this Linux box the frameworks cannot be
  // loaded, so nothing is granted; the simulated Mac grants both by default.
  const std::string granted = LUMIVAR_SIM ? "true" : "false";
  EXPECT_EQ(json::marshal(*env->find("macos_permissions")),
            R"({"accessibility":)" + granted + R"(,"screen_recording":)" + granted + "}");

  id = service.submit(job("mac_system_info", {}, "S"));
  auto info = service.waitResult(id, kWait);
  ASSERT_TRUE(info);
  EXPECT_EQ(json::marshal(*info->find("ok")), "true");
  EXPECT_THAT(keys(*info), ::testing::IsSupersetOf({"volumes", "logical_processors", "model"}));
  if (LUMIVAR_SIM) {
    // The simulated Mac's stand-ins answer.
    EXPECT_EQ(str(*info, "os"), "macOS 14.5 (23F79)");
    EXPECT_THAT(keys(*info), ::testing::Contains("hardware"));
  } else {
    // This is no Mac: sw_vers and system_profiler are missing, so the name is
    // empty and the profiler's keys are left out.
    EXPECT_EQ(str(*info, "os"), "()");
    EXPECT_THAT(keys(*info), Not(::testing::Contains("hardware")));
  }

  // Reads were never put to the student.
  EXPECT_THAT(helper.stderrText(), Not(HasSubstr("[ui] local approval:")));
}

TEST(Info, PausedHelperRefusesBoth) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  std::string settings = (tmp.path() / "settings.json").string();
  std::ofstream(settings) << R"({"local_cap":3,"project_folder":null})";
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_SETTINGS", settings}}});
  for (const char* tool : {"mac_env", "mac_system_info"}) {
    std::string id = service.submit(job(tool));
    auto refused = service.waitResult(id, kWait);
    ASSERT_TRUE(refused) << tool;
    EXPECT_EQ(
        json::marshal(*refused),
        R"({"code":"permission_denied","error":"学生已在本机暂停 Lumivar 助手，暂时不能操作这台电脑。","ok":false})")
        << tool;
  }
}

}  // namespace
}  // namespace lumivar::e2e
