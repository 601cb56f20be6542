// "device_plugins" and "device_mcp_servers" through the real binary, with the
// GitHub stand-in serving a marketplace of three plugins: installed plugins
// are found by "device_context" and run by "device_hook"; disable hides one,
// enable brings it back, remove deletes its folder and its entry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/digest.h"
#include "github-standin/repos.h"
#include "github-standin/standin.h"
#include "testing/shell_util.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::eventually;
using testutil::markedCount;

const std::string kScript = LUMIVAR_SOURCE_DIR "/tests/mcp/scripted_server.js";

// Compares marshalled text, so only the JSON literal true passes. A missing "ok" gives false, and
// so does the string "true", which marshals with its quotes.
bool ok(const json::Value& r) {
  const json::Value* v = r.find("ok");
  return v && json::marshal(*v) == "true";
}

class PluginsE2E : public ::testing::Test {
 protected:
  PluginsE2E() : github_((tmp_.path() / "github").string()) {
    makeThreePluginMarket((tmp_.path() / "github").string());
    github_.start();
    service_.start();
    std::ofstream(tmp_.path() / "settings.json") << R"({"local_cap":1,"project_folder":null})";
    helper_.emplace(
        &service_, tmp_,
        HelperOptions{.env = {{"LUMIVAR_TEST_SETTINGS", (tmp_.path() / "settings.json").string()},
                              {"LUMIVAR_TEST_GITHUB", github_.base() + "/"},
                              // Installing and adding servers are approved on this Mac.
                              {"LUMIVAR_TEST_LOCAL_ANSWER", "allow"},
                              {"SHELL", "/bin/bash"}}});
  }

  // Blocks for at most kWait. A missing result is recorded as a failure naming the tool, and the
  // test carries on with a default value.
  json::Value call(const std::string& tool, json::Object args) {
    auto r = service_.waitResult(service_.submit(job(tool, std::move(args))), kWait);
    EXPECT_TRUE(r) << tool;
    return r.value_or(json::Value());
  }
  json::Value plugins(json::Object args) { return call("device_plugins", std::move(args)); }
  // Sends a JSON-RPC ping with id 7, which the expected answer repeats. It also starts the server
  // when no connection to it is open, which the process counts below rely on.
  std::string ping(const std::string& server) {
    return json::marshal(
        call("device_mcp",
             {{"server", server},
              {"message", *json::tryParse(R"({"jsonrpc":"2.0","id":7,"method":"ping"})")}}));
  }

  // The names with their sources in a list of context entries.
  static std::string named(const json::Value& result, const char* list) {
    std::string out;
    // A missing or non-array list gives an empty string. Each entry ends in a space, so an exact
    // expectation needs the trailing one too.
    if (const json::Value* l = result.find(list); l && l->asArray())
      for (const json::Value& e : *l->asArray())
        out += str(e, "name") + "@" + str(e, "source") + " ";
    return out;
  }

  TempDir tmp_;
  GitHubStandIn github_;
  LocalService service_{quickTakes()};
  std::optional<Helper> helper_;
};

TEST_F(PluginsE2E, InstallFindUseDisableEnableRemove) {
  // The request names no ref, yet the answer reports "main". The whole text is compared, so an
  // extra field would fail here.
  EXPECT_EQ(
      json::marshal(plugins({{"action", "add_marketplace"}, {"repo", "octo/market"}})),
      R"({"marketplace":{"name":"octo-market","ref":"main","repo":"octo/market"},"ok":true})");
  auto catalog = plugins({{"action", "catalog"}, {"marketplace", "octo-market"}});
  EXPECT_THAT(json::marshal(catalog), HasSubstr(R"("name":"gamma")"));
  // The id is built from the marketplace's own name, not from its repository: "octo/market" is
  // added, but the plugin becomes "octo-market/alpha".
  for (const char* p : {"alpha", "beta", "gamma"}) {
    auto r = plugins({{"action", "install"}, {"marketplace", "octo-market"}, {"plugin", p}});
    EXPECT_EQ(str(*r.find("plugin"), "id"), std::string("octo-market/") + p) << json::marshal(r);
    EXPECT_EQ(json::marshal(*r.find("plugin")->find("mcp_servers")), "1");
  }
  EXPECT_THAT(helper_->stderrText(), HasSubstr("[ui] busy: 安装插件：alpha"));
  EXPECT_THAT(helper_->logText(), HasSubstr("plugin installed: octo-market/alpha 1.0.0"));
  EXPECT_THAT(helper_->logText(), HasSubstr("plugin installed: octo-market/beta 2.0.0"));

  auto context = call("device_context", {});
  // Full equality proves more than presence: one skill for each plugin, in this order, and none
  // picked up from elsewhere.
  EXPECT_EQ(named(context, "skills"),
            "alpha-skill@plugin:octo-market/alpha beta-skill@plugin:octo-market/beta "
            "gamma-skill@plugin:octo-market/gamma ");
  EXPECT_THAT(named(context, "agents"), HasSubstr("beta-agent@plugin:octo-market/beta"));
  EXPECT_THAT(named(context, "commands"), HasSubstr("gamma-command@plugin:octo-market/gamma"));
  EXPECT_THAT(
      json::marshal(*context.find("plugins")),
      HasSubstr(R"({"enabled":true,"id":"octo-market/alpha","name":"alpha","version":"1.0.0"})"));
  auto servers = call("device_mcp_servers", {{"action", "list"}});
  // The command is an absolute path into the installed copy under the helper's data folder, so the
  // server does not run out of the marketplace repository.
  EXPECT_THAT(
      json::marshal(servers),
      HasSubstr(
          R"("beta-server":{"command":")" + helper_->dataDir().string() +
          R"(/korvel/plugins/octo-market/beta/bin/server.sh","source":"plugin:octo-market/beta","type":"stdio"})"));

  // One event reaches the hooks of several plugins, and each hook's output is kept apart. In these
  // raw strings \n is the two-character JSON escape.
  auto hooks = call(
      "device_hook",
      {{"event", "PreToolUse"}, {"tool_names", json::Array{"Bash"}}, {"payload", json::Object{}}});
  EXPECT_THAT(json::marshal(hooks), HasSubstr(R"("stdout":"hook of alpha\n")"));
  EXPECT_THAT(json::marshal(hooks), HasSubstr(R"("stdout":"hook of gamma\n")"));

  EXPECT_EQ(json::marshal(*plugins({{"action", "disable"}, {"id", "octo-market/beta"}})
                               .find("plugin")
                               ->find("enabled")),
            "false");
  // The earlier context is a snapshot, so it has to be requested again. Plain "beta" would match
  // the skill's name as well as its source.
  context = call("device_context", {});
  EXPECT_THAT(named(context, "skills"), Not(HasSubstr("beta")));
  hooks = call(
      "device_hook",
      {{"event", "PreToolUse"}, {"tool_names", json::Array{"Bash"}}, {"payload", json::Object{}}});
  EXPECT_THAT(json::marshal(hooks), Not(HasSubstr("hook of beta")));
  plugins({{"action", "enable"}, {"id", "octo-market/beta"}});
  // Enabling is enough to bring the skill back; nothing is installed again.
  EXPECT_THAT(named(call("device_context", {}), "skills"), HasSubstr("beta-skill"));

  EXPECT_EQ(json::marshal(plugins({{"action", "remove"}, {"id", "octo-market/gamma"}})),
            R"({"ok":true})");
  // Removal must take gamma's folder and leave its neighbour's files alone. Of three installed
  // plugins the list then holds two.
  const auto root = helper_->dataDir() / "korvel/plugins/octo-market";
  EXPECT_FALSE(std::filesystem::exists(root / "gamma"));
  EXPECT_TRUE(std::filesystem::exists(root / "alpha/skills/alpha-skill/SKILL.md"));
  auto list = plugins({{"action", "list"}});
  EXPECT_EQ(list.find("plugins")->asArray()->size(), 2u);
  EXPECT_THAT(named(call("device_context", {}), "skills"), Not(HasSubstr("gamma")));

  // An id without a slash names no plugin, so it is refused with the expected form in the message.
  auto refused = plugins({{"action", "enable"}, {"id", "octo-market"}});
  EXPECT_EQ(json::marshal(refused),
            R"({"code":"invalid_arguments","error":"插件 id 应该是 <市场>/<插件>。","ok":false})");
  // This marketplace was never added by the test: it is present from the start and cannot be
  // removed.
  EXPECT_EQ(
      str(plugins({{"action", "remove_marketplace"}, {"name", "korvel-plugins-official"}}), "code"),
      "builtin");
}

TEST_F(PluginsE2E, ManagedServersJoinDiscoveryAfterTheProjectsOwn) {
  // No server is started at this address; the test only stores, lists and removes the definition.
  auto added =
      call("device_mcp_servers",
           {{"action", "add"},
            {"name", "notes"},
            {"config", json::Object{{"type", "http"}, {"url", "http://localhost:9/mcp"}}}});
  // The answer repeats the stored config without the "source" field that listing adds.
  EXPECT_EQ(json::marshal(added),
            R"({"ok":true,"server":{"type":"http","url":"http://localhost:9/mcp"}})");
  // Six spaces before "type" pin the nesting as well as the text: at two spaces a level, "notes"
  // sits one object below the root.
  EXPECT_THAT(testutil::readAll(helper_->dataDir() / "korvel/mcp.json"),
              HasSubstr("\"notes\": {\n      \"type\": \"http\""));
  auto listed = call("device_mcp_servers", {{"action", "list"}});
  EXPECT_THAT(
      json::marshal(listed),
      HasSubstr(R"("notes":{"source":"lumivar","type":"http","url":"http://localhost:9/mcp"})"));
  // The user's definition of the same name comes first.
  std::ofstream(tmp_.path() / ".korvel.json")
      << R"({"mcpServers": {"notes": {"command": "user-notes"}}})";
  // The user's file takes effect on the next call without a restart. It hides the managed entry
  // but does not replace it, since the removal below still reports true.
  listed = call("device_mcp_servers", {{"action", "list"}});
  EXPECT_THAT(json::marshal(listed),
              HasSubstr(R"("notes":{"command":"user-notes","source":"user")"));
  // The type is matched with case, so "HTTP" is refused although "http" is valid.
  auto bad = call("device_mcp_servers",
                  {{"action", "add"}, {"name", "x"}, {"config", json::Object{{"type", "HTTP"}}}});
  EXPECT_EQ(str(bad, "error"), "config.type 只能是 stdio 或 http。");
  EXPECT_EQ(json::marshal(call("device_mcp_servers", {{"action", "remove"}, {"name", "notes"}})),
            R"({"ok":true,"removed":true})");
}

// Reinstalling or removing a plugin, and removing a managed server, close the
// pooled connection of their servers: the server process ends at once rather
// than after the idle time.
TEST_F(PluginsE2E, ChangesCloseTheServersPooledConnections) {
  // Random for each run, so that servers left by another run are not counted.
  const std::string mark = "LUMIVAR_E2E_PLUGIN_MARK=" + randomHex(8);
  // The config needs name and value apart, while markedCount takes the joined form:
  // "LUMIVAR_E2E_PLUGIN_MARK=ab12" splits into the name and "ab12".
  const std::string env = mark.substr(0, mark.find('='));
  const std::string value = mark.substr(mark.find('=') + 1);
  // Committed before the install so that the installed copy carries the mark. The script uses
  // exec, so node replaces the shell and one server counts as one process, not two.
  commitFiles(
      (tmp_.path() / "github").string(), "octo/market",
      {{"plugins/alpha/bin/server.sh", "#!/bin/sh\nexec node '" + kScript + "' good\n", true},
       {"plugins/alpha/.mcp.json",
        R"({"mcpServers": {"alpha-server": {"command": "${KORVEL_PLUGIN_ROOT}/bin/server.sh",
                    "env": {")" +
            env + R"(": ")" + value + R"("}}}})"}});
  plugins({{"action", "add_marketplace"}, {"repo", "octo/market"}});
  // Each call gets its own copy, so the same request can be sent again for the reinstall.
  const json::Object install{
      {"action", "install"}, {"marketplace", "octo-market"}, {"plugin", "alpha"}};
  ASSERT_TRUE(ok(plugins(install)));
  const std::string pong = R"({"ok":true,"response":{"id":7,"jsonrpc":"2.0","result":{}}})";
  EXPECT_EQ(ping("alpha-server"), pong);
  // The answer has already arrived, so a count of 1 shows that the connection stays open between
  // calls.
  EXPECT_EQ(markedCount(mark), 1);
  ASSERT_TRUE(ok(plugins(install)));  // reinstall
  // A process takes a moment to exit, so the count is polled. No ping may come in between, as it
  // would start a new server.
  EXPECT_TRUE(eventually([&] { return markedCount(mark) == 0; }))
      << "the old server still runs after the reinstall";
  EXPECT_EQ(ping("alpha-server"), pong);
  EXPECT_EQ(markedCount(mark), 1);
  plugins({{"action", "remove"}, {"id", "octo-market/alpha"}});
  EXPECT_TRUE(eventually([&] { return markedCount(mark) == 0; }))
      << "the server still runs after the plugin's removal";

  // The same mark can be used again because the count is back at zero. This server is defined
  // directly, without a plugin or a shell script.
  auto added =
      call("device_mcp_servers", {{"action", "add"},
                                  {"name", "notes"},
                                  {"config", json::Object{{"type", "stdio"},
                                                          {"command", "node"},
                                                          {"args", json::Array{kScript, "good"}},
                                                          {"env", json::Object{{env, value}}}}}});
  ASSERT_TRUE(ok(added)) << json::marshal(added);
  EXPECT_EQ(ping("notes"), pong);
  EXPECT_EQ(markedCount(mark), 1);
  call("device_mcp_servers", {{"action", "remove"}, {"name", "notes"}});
  EXPECT_TRUE(eventually([&] { return markedCount(mark) == 0; }))
      << "the managed server still runs after its removal";
}

}  // namespace
}  // namespace lumivar::e2e
