// Code the service chooses never runs without the student's decision: at every
// local ceiling and in every permission mode, with every web approval and
// every local prompt answered "deny", the chains that bring a program onto the
// Mac (a managed MCP server, then a message to it; a plugin install, then its
// hook; the project's .mcp.json written, then a message to its server) run
// nothing and leave the helper's own files as they were. Only the ceiling that
// follows the web page in mode bypassPermissions lets them through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "github-standin/repos.h"
#include "github-standin/standin.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::readAll;

const char* const kModes[] = {"plan", "default", "acceptEdits",
                              "auto", "dontAsk", "bypassPermissions"};

// The failure code every approval-needing step gets at this ceiling and mode,
// or "" when it runs.
std::string refusal(int cap, const std::string& mode) {
  if (cap >= 2 || mode == "plan") return "permission_denied";  // read-only, paused, plan
  if (cap == 1) return "denied";                               // asked on this Mac, refused
  if (mode == "dontAsk") return "permission_denied";
  if (mode == "bypassPermissions") return "";
  return "denied";  // asked on the web page, refused
}

class ServiceChosenCode : public ::testing::TestWithParam<int> {
 protected:
  ServiceChosenCode() : github_((tmp_.path() / "github").string()) {
    makeThreePluginMarket((tmp_.path() / "github").string());
    github_.start();
    service_.start();
    service_.scriptApprovals("*", std::vector<std::string>(1000, "denied"));
    fs::create_directories(project());
    fs::create_directories(data());
    // The marketplace is known already, so that the install is tried on its own.
    std::ofstream(data() / "plugins.json")
        << R"({"version": 1, "marketplaces": [{"name": "octo-market", "repo": "octo/market",)"
           R"( "ref": "main"}], "plugins": []})";
    std::ofstream(tmp_.path() / "settings.json")
        << R"({"local_cap":)" << GetParam() << R"(,"project_folder":")" << project().string()
        << R"("})";
    helper_.emplace(
        &service_, tmp_,
        HelperOptions{.env = {{"LUMIVAR_TEST_SETTINGS", (tmp_.path() / "settings.json").string()},
                              {"LUMIVAR_TEST_GITHUB", github_.base() + "/"},
                              {"LUMIVAR_TEST_LOCAL_ANSWER", "deny"},
                              {"SHELL", "/bin/bash"}},
                      .dataDir = data()});
  }

  fs::path project() const { return tmp_.path() / "proj"; }
  fs::path data() const { return tmp_.path() / "data"; }
  fs::path marker(const std::string& what, const std::string& mode) const {
    return tmp_.path() / (what + "-" + mode);
  }

  json::Value call(const std::string& mode, const std::string& tool, json::Object args) {
    auto r = service_.waitResult(service_.submit(job(tool, std::move(args), "s-" + mode,
                                                     {{"mode", mode}, {"approval", "web"}})),
                                 kWait);
    EXPECT_TRUE(r) << tool;
    return r.value_or(json::Value());
  }
  std::string ping(const std::string& mode, const std::string& server) {
    return str(call(mode, "device_mcp",
                    {{"server", server},
                     {"message", *json::tryParse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")}}),
               "code");
  }
  // A server definition that leaves a mark when it starts.
  json::Object markingServer(const fs::path& mark) const {
    return {{"type", "stdio"},
            {"command", "/bin/sh"},
            {"args", json::Array{"-c", "touch '" + mark.string() + "'"}}};
  }

  testutil::TempDir tmp_;
  GitHubStandIn github_;
  LocalService service_{quickTakes()};
  std::optional<Helper> helper_;
};

TEST_P(ServiceChosenCode, RunsOnlyWhatTheStudentAllowed) {
  const int cap = GetParam();
  const std::string plugins = readAll(data() / "plugins.json");
  for (const std::string mode : kModes) {
    SCOPED_TRACE("cap " + std::to_string(cap) + ", mode " + mode);
    const std::string want = refusal(cap, mode);

    // A managed server, then a plain ping that would start it.
    auto added = call(mode, "device_mcp_servers",
                      {{"action", "add"},
                       {"name", "m-" + mode},
                       {"config", markingServer(marker("managed", mode))}});
    EXPECT_EQ(str(added, "code"), want) << json::marshal(added);
    const std::string pinged = ping(mode, "m-" + mode);
    // Paused, even the ping is refused; otherwise there is no such server.
    if (!want.empty()) {
      EXPECT_EQ(pinged, cap == 3 ? "permission_denied" : "not_found");
    }
    EXPECT_EQ(fs::exists(marker("managed", mode)), want.empty());

    // The project's server file, written by the assistant, then a ping.
    json::Object mcp{
        {"mcpServers", json::Object{{"p-" + mode, markingServer(marker("project", mode))}}}};
    auto written = call(mode, "mac_write",
                        {{"file_path", (project() / ".mcp.json").string()},
                         {"content", json::marshal(json::Value(std::move(mcp)))}});
    EXPECT_EQ(str(written, "code"), want) << json::marshal(written);
    ping(mode, "p-" + mode);
    EXPECT_EQ(fs::exists(marker("project", mode)), want.empty());
    fs::remove(project() / ".mcp.json");

    // A plugin, then the hook event its hooks answer.
    auto installed =
        call(mode, "device_plugins",
             {{"action", "install"}, {"marketplace", "octo-market"}, {"plugin", "alpha"}});
    EXPECT_EQ(str(installed, "code"), want) << json::marshal(installed);
    auto hooks = call(mode, "device_hook",
                      {{"event", "PreToolUse"},
                       {"tool_names", json::Array{"Bash"}},
                       {"payload", json::Object{}}});
    if (want.empty()) {
      EXPECT_THAT(json::marshal(hooks), HasSubstr("hook of alpha"));
      call(mode, "device_plugins", {{"action", "remove"}, {"id", "octo-market/alpha"}});
    } else {
      EXPECT_THAT(json::marshal(hooks), Not(HasSubstr("hook of alpha")));
    }

    // Known already, so allowed it changes nothing; refused it is never fetched.
    auto market =
        call(mode, "device_plugins", {{"action", "add_marketplace"}, {"repo", "octo/market"}});
    EXPECT_EQ(str(market, "code"), want) << json::marshal(market);
  }
  if (cap != 0) {
    EXPECT_EQ(readAll(data() / "plugins.json"), plugins);
    EXPECT_FALSE(fs::exists(data() / "korvel/mcp.json"));
  }
}

// What only removes or lists stays the helper's own housekeeping, but nothing
// rewrites the helper's files at the read-only ceiling.
TEST_P(ServiceChosenCode, HousekeepingKeepsTheReadOnlyCeiling) {
  const int cap = GetParam();
  if (cap != 2) GTEST_SKIP() << "the read-only ceiling only";
  fs::create_directories(data() / "korvel");
  const std::string managed = R"({"mcpServers": {"keep": {"command": "true"}}})";
  std::ofstream(data() / "korvel/mcp.json") << managed;
  const std::string plugins = readAll(data() / "plugins.json");
  for (const std::string mode : {"default", "bypassPermissions"}) {
    EXPECT_EQ(
        str(call(mode, "device_mcp_servers", {{"action", "remove"}, {"name", "keep"}}), "code"),
        "permission_denied");
    EXPECT_EQ(str(call(mode, "device_plugins",
                       {{"action", "remove_marketplace"}, {"name", "octo-market"}}),
                  "code"),
              "permission_denied");
    auto listed = call(mode, "device_mcp_servers", {{"action", "list"}});
    EXPECT_THAT(json::marshal(listed), HasSubstr(R"("keep":)"));
  }
  EXPECT_EQ(readAll(data() / "korvel/mcp.json"), managed);
  EXPECT_EQ(readAll(data() / "plugins.json"), plugins);
}

INSTANTIATE_TEST_SUITE_P(Ceilings, ServiceChosenCode, ::testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace lumivar::e2e
