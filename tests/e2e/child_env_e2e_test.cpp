// The environment of the processes the real binary starts for the assistant:
// foreground and background shell commands, a hook and a stdio MCP server
// get the rest of the helper's environment, the LUMIVAR_HELPER marker and
// their LUMIVAR_SESSION marker, but none of the helper's own LUMIVAR_*
// settings, which it runs with here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/lock_util.h"
#include "testing/shell_util.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using ::testing::HasSubstr;
using testutil::readAll;

const std::string kScript = LUMIVAR_SOURCE_DIR "/tests/mcp/scripted_server.js";

// env's output, one NAME=value a line.
void expectNoHelperVariables(const std::string& env, const std::string& who) {
  SCOPED_TRACE(who);
  EXPECT_THAT(env, HasSubstr("\nHELPER_E2E_KEPT=kept\n"));
  EXPECT_THAT(env, HasSubstr("\nLUMIVAR_HELPER=1\n"));
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    // The session marker is the helper's handle on what the child starts.
    if (line.rfind("LUMIVAR_", 0) == 0 && line != "LUMIVAR_HELPER=1" &&
        line.rfind("LUMIVAR_SESSION=", 0) != 0) {
      ADD_FAILURE() << "the child sees " << line;
    }
  }
}

TEST(ChildEnvironment, CommandsHooksAndServersSeeNoneOfTheHelpersVariables) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const auto root = std::filesystem::canonical(tmp.path());
  const auto project = root / "project";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(root / ".korvel");
  std::ofstream(root / ".korvel" / "settings.json") << R"({"hooks": {"PreToolUse": [
    {"matcher": "Bash", "hooks": [{"type": "command", "command": "echo; env"}]}]}})";
  const std::string mcpEnv = (root / "mcp-env").string();
  std::ofstream(project / ".mcp.json")
      << R"({"mcpServers": {"scripted": {"command": "/bin/sh", "args": ["-c", "env > ')" << mcpEnv
      << "'; exec node '" << kScript << R"(' good"]}}})";
  const std::string settings = (root / "settings.json").string();
  std::ofstream(settings) << R"({"local_cap":0,"project_folder":")" << project.string() << "\"}";
  Helper helper(&service, tmp,
                {.env = {{"LUMIVAR_TEST_SETTINGS", settings},
                         {"LUMIVAR_E2E_SECRET", "from the helper"},
                         {"HELPER_E2E_KEPT", "kept"},
                         {"SHELL", "/bin/bash"}}});
  const json::Object bypass = {{"mode", "bypassPermissions"}};
  auto submit = [&](json::Value j) {
    auto r = service.waitResult(service.submit(std::move(j)), kWait);
    EXPECT_TRUE(r);
    return r ? *r : json::Value();
  };

  const json::Value fg = submit(job("mac_bash", {{"command", "echo; env"}}, "s1", bypass));
  expectNoHelperVariables(str(fg, "output"), "foreground command");

  const std::string bgEnv = (root / "bg-env").string();
  const json::Value bg =
      submit(job("mac_bash",
                 {{"command", "(echo; env) > bg.tmp && mv bg.tmp '" + bgEnv + "'"},
                  {"run_in_background", true}},
                 "s1", bypass));
  EXPECT_EQ(json::marshal(*bg.find("ok")), "true") << json::marshal(bg);
  ASSERT_TRUE(testutil::eventually([&] { return std::filesystem::exists(bgEnv); }));
  expectNoHelperVariables(readAll(bgEnv), "background command");

  const json::Value hook =
      submit(job("device_hook", {{"event", "PreToolUse"}, {"tool_names", json::Array{"Bash"}}}));
  const json::Value* results = hook.find("results");
  ASSERT_TRUE(results && results->asArray() && results->asArray()->size() == 1)
      << json::marshal(hook);
  expectNoHelperVariables(str(results->asArray()->front(), "stdout"), "hook");

  const json::Value pong = submit(job(
      "device_mcp", {{"server", "scripted"},
                     {"message", *json::tryParse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")}}));
  EXPECT_EQ(json::marshal(pong), R"({"ok":true,"response":{"id":1,"jsonrpc":"2.0","result":{}}})");
  expectNoHelperVariables("\n" + readAll(mcpEnv), "MCP server");
}

}  // namespace
}  // namespace lumivar::e2e
