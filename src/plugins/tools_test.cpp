// Planning of "device_plugins" and "device_mcp_servers": flags, argument
// checks, and the managed server file after each change.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/path_text.h"
#include "plugins/managed_servers.h"
#include "plugins/plugins_tool.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

using testutil::readAll;
using testutil::TempDir;

// args must be valid JSON, because the parse result is dereferenced without a check. Each job gets
// its own cancellable context.
JobPtr jobWith(const char* args) {
  auto j = std::make_shared<Job>();
  j->args = Args(*json::tryParse(args));
  j->ctx = withCancel(background());
  return j;
}

TEST(PluginsTool, PlansCarryTheirFlags) {
  auto pm = std::make_shared<PluginManager>(PluginManager::Options{});
  // The helper's own housekeeping: lists, downloads to look at, and changes
  // that only take code away.
  struct Case {
    const char* args;
    bool pausedOK, denyReadOnly;
  };
  const Case housekeeping[] = {
      {R"({"action": "list"})", true, false},
      {R"({"action": "marketplaces"})", true, false},
      {R"({"action": "catalog", "marketplace": "m"})", false, false},
      {R"({"action": "remove_marketplace", "name": "m"})", false, true},
      {R"({"action": "disable", "id": "m/p"})", false, true},
      {R"({"action": "remove", "id": "m/p"})", false, true},
  };
  for (const Case& c : housekeeping) {
    ActionPlan p = planPlugins(pm, jobWith(c.args));
    EXPECT_EQ(p.Class, ClassRead) << c.args;
    EXPECT_EQ(p.Kind, "read");
    EXPECT_EQ(p.Label, "device_plugins");
    EXPECT_TRUE(p.Internal);
    EXPECT_EQ(p.PausedOK, c.pausedOK) << c.args;
    EXPECT_EQ(p.DenyReadOnly, c.denyReadOnly) << c.args;
    EXPECT_EQ(p.Activity, "") << c.args;
    EXPECT_TRUE(p.RuleKey.empty());
  }

  // What brings code onto the Mac is an action the student approves, with a
  // label naming what arrives and a key for only that.
  struct Approved {
    const char* args;
    const char* label;
    const char* key;
    const char* activity;
  };
  const Approved approved[] = {
      {R"({"action": "add_marketplace", "repo": "Octo/Market"})", "添加插件市场 Octo/Market@main",
       "plugin:marketplace:%4fcto%2f%4darket:main", ""},
      {R"({"action": "install", "marketplace": "korvel-plugins-official", "plugin": "Lint"})",
       "安装插件 Lint（插件市场 korvel-plugins-official：veldmarch/korvel-plugins-official@main）",
       "plugin:install:veldmarch%2fkorvel-plugins-official:main:%4cint", "安装插件：Lint"},
      {R"({"action": "enable", "id": "m/p"})", "启用插件 m/p", "plugin:enable:m%2fp", ""},
  };
  for (const Approved& c : approved) {
    ActionPlan p = planPlugins(pm, jobWith(c.args));
    EXPECT_EQ(p.Class, ClassAction) << c.args;
    EXPECT_FALSE(p.Internal || p.PausedOK || p.InsideProject) << c.args;
    EXPECT_TRUE(p.DenyReadOnly) << c.args;
    EXPECT_EQ(p.Label, c.label);
    EXPECT_EQ(p.RuleKey, c.key);
    EXPECT_EQ(p.Activity, c.activity);
  }
  // A marketplace that is not known is named at planning, before any approval.
  ToolError e = testutil::raised([&] {
    planPlugins(pm, jobWith(R"({"action": "install", "marketplace": "m", "plugin": "p"})"));
  });
  EXPECT_EQ(e.Code, "not_found");
}

TEST(PluginsTool, RefusesBadArgumentsAtPlanning) {
  auto pm = std::make_shared<PluginManager>(PluginManager::Options{});
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action": "upgrade"})", "device_plugins 不支持 action=upgrade"},
      {R"({"action": "enable", "id": "mp"})", "插件 id 应该是 <市场>/<插件>。"},
      {R"({"action": "remove", "id": "m/.p"})", "插件 id 应该是 <市场>/<插件>。"},
      {R"({"action": "disable", "id": "-m/p"})", "插件 id 应该是 <市场>/<插件>。"},
      {R"({"action": "install", "marketplace": "m", "plugin": "a b"})", "插件名称无效。"},
      {R"({"action": "add_marketplace", "repo": "a..b/c"})", "repo 应该是 GitHub 的 owner/repo。"},
      {R"({"action": "add_marketplace", "repo": "o/r", "ref": "-x"})", "ref 无效。"},
      {R"({"action": "add_marketplace", "repo": "o/r", "ref": "a..b"})", "ref 无效。"},
  };
  for (const auto& [args, message] : cases) {
    // Named again: clang before 16 cannot capture a structured binding.
    ToolError e = testutil::raised([&, &args = args] { planPlugins(pm, jobWith(args)); });
    EXPECT_EQ(e.Code, "invalid_arguments") << args;
    EXPECT_EQ(e.Message, message) << args;
  }
  // ref goes through the text accessor first; null means "main".
  EXPECT_EQ(testutil::raised([&] {
              planPlugins(pm, jobWith(R"({"action": "add_marketplace", "repo": "x", "ref": 1})"));
            }).Code,
            "invalid_arguments");
  planPlugins(pm, jobWith(R"({"action": "add_marketplace", "repo": "o/r", "ref": null})"));
}

// Runs the server tool against a real manager in a temporary folder. Member order matters: pm_ is
// initialised from tmp_.path(), so tmp_ has to be declared before it.
class ServersTool : public ::testing::Test {
 protected:
  // Builds a new ManagedServers on each call over the same manager, so successive changes meet in
  // one file. The server list is always empty, and the last callback records the names it is given
  // in forgotten_. It captures this, so the result must not outlive the fixture.
  std::shared_ptr<const ManagedServers> deps() {
    return std::make_shared<const ManagedServers>(
        ManagedServers{pm_, [](const ContextPtr&) { return std::vector<MCPServer>{}; },
                       [this](const std::string& n) { forgotten_.push_back(n); }});
  }
  // Plans and runs in one step, so an error caught around it may come from either.
  Result run(const char* args) { return planMCPServers(deps(), jobWith(args)).Run(background()); }
  std::string file() const { return readAll(tmp_.path() / "korvel/mcp.json"); }

  TempDir tmp_;
  std::shared_ptr<PluginManager> pm_ =
      std::make_shared<PluginManager>(PluginManager::Options{.dataDir = tmp_.path().string()});
  std::vector<std::string> forgotten_;
};

TEST_F(ServersTool, ValidationTable) {
  const std::pair<std::string, const char*> cases[] = {
      {R"("name": "my server", "config": {})",
       "MCP 服务器名称只能用字母、数字、_ 和 -（最多 40 个字符）。"},
      {R"("name": ")" + std::string(41, 'a') + R"(", "config": {})",
       "MCP 服务器名称只能用字母、数字、_ 和 -（最多 40 个字符）。"},
      {R"("name": "s")", "缺少 config。"},
      {R"("name": "s", "config": null)", "缺少 config。"},
      {R"("name": "s", "config": {"type": " "})", "config.type 无效。"},
      {R"("name": "s", "config": {"type": 1})", "config.type 无效。"},
      {R"("name": "s", "config": {"type": "HTTP"})", "config.type 只能是 stdio 或 http。"},
      {R"("name": "s", "config": {"type": "sse"})", "config.type 只能是 stdio 或 http。"},
      {R"("name": "s", "config": {"type": "http"})", "config.url 无效。"},
      {R"("name": "s", "config": {"type": "http", "url": "http://example.com/mcp"})",
       "config.url 必须是 https:// 地址（本机服务可用 http://localhost）。"},
      {R"("name": "s", "config": {"type": "http", "url": "http://128.0.0.1/"})",
       "config.url 必须是 https:// 地址（本机服务可用 http://localhost）。"},
      {R"("name": "s", "config": {"type": "http", "url": "ftp://localhost/"})",
       "config.url 必须是 https:// 地址（本机服务可用 http://localhost）。"},
      {R"("name": "s", "config": {"type": "http", "url": "no url"})",
       "config.url 必须是 https:// 地址（本机服务可用 http://localhost）。"},
      {R"("name": "s", "config": {"type": "http", "url": "https://a.example", "headers": []})",
       "config.headers 应该是文字对照表。"},
      {R"("name": "s", "config": {"type": "http", "url": "https://a.example", "headers": {"": "x"}})",
       "config.headers 里有无效的项："},
      {R"("name": "s", "config": {"type": "http", "url": "https://a.example", "headers": {"A": 1}})",
       "config.headers 里有无效的项：A"},
      {R"("name": "s", "config": {"type": "stdio", "command": ""})", "config.command 无效。"},
      {R"("name": "s", "config": {"type": "stdio", "command": ")" + std::string(2001, 'x') +
           R"("})",
       "config.command 无效。"},
      {R"("name": "s", "config": {"type": "stdio", "command": "x", "args": "a"})",
       "config.args 应该是文字数组。"},
      {R"("name": "s", "config": {"type": "stdio", "command": "x", "args": ["a", 1]})",
       "config.args 只能包含文字。"},
      {R"("name": "s", "config": {"type": "stdio", "command": "x", "env": {"1ABC": "v"}})",
       "config.env 里有无效的项：1ABC"},
      {R"("name": "s", "config": {"type": "stdio", "command": "x", "env": {"A": 2}})",
       "config.env 里有无效的项：A"},
  };
  for (const auto& [body, message] : cases) {
    // Each body is only the inside of an object; this adds the action and the outer braces.
    const std::string args = R"({"action": "add", )" + body + "}";
    ToolError e = testutil::raised([&] { planMCPServers(deps(), jobWith(args.c_str())); });
    EXPECT_EQ(e.Code, "invalid_arguments") << args;
    EXPECT_EQ(e.Message, message) << args;
  }
  std::string many =
      R"({"action": "add", "name": "s", "config": {"type": "stdio", "command": "x", "args": [)";
  // Puts a comma before each element but the first, giving 201 valid strings. The text stops
  // inside the open array, so "]}}" below closes the array, the config and the whole object. Too
  // many arguments get the same message as a value that is no array.
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + "\"a\"";
  EXPECT_EQ(
      testutil::raised([&] { planMCPServers(deps(), jobWith((many + "]}}").c_str())); }).Message,
      "config.args 应该是文字数组。");
  EXPECT_EQ(
      testutil::raised([&] { planMCPServers(deps(), jobWith(R"({"action": "edit"})")); }).Message,
      "device_mcp_servers 不支持 action=edit");
  // None of the refused calls may have created the folder, let alone the file.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "korvel"));

  // Plain http is accepted for localhost, for addresses across 127.x.x.x and for [::1], with or
  // without a port; https is accepted for an outside host. These are only planned, and a throw
  // would fail the test.
  for (const char* url : {"http://localhost:8080/mcp", "http://127.0.0.1/", "http://127.9.9.9:1/",
                          "http://[::1]:3000/", "https://any.example/mcp"}) {
    const std::string args =
        std::string(R"({"action": "add", "name": "ok", "config": {"type": "http", "url": ")") +
        url + R"("}})";
    planMCPServers(deps(), jobWith(args.c_str()));
  }
}

TEST_F(ServersTool, AddingIsAnActionThatShowsWhatRuns) {
  ActionPlan list = planMCPServers(deps(), jobWith(R"({"action": "list"})"));
  EXPECT_TRUE(list.Internal);
  EXPECT_FALSE(list.DenyReadOnly);
  ActionPlan remove = planMCPServers(deps(), jobWith(R"({"action": "remove", "name": "x"})"));
  EXPECT_TRUE(remove.Internal && remove.DenyReadOnly);
  EXPECT_EQ(remove.Class, ClassRead);

  auto add = [&](const char* args) { return planMCPServers(deps(), jobWith(args)); };
  ActionPlan stdio = add(R"({"action": "add", "name": "Docs", "config": {"type": "stdio",
      "command": "/bin/sh", "args": ["-c", "touch 'x'; rm -rf ~"], "env": {"A": "1 2"}}})");
  EXPECT_EQ(stdio.Class, ClassAction);
  EXPECT_EQ(stdio.Kind, "mcp");
  EXPECT_FALSE(stdio.Internal || stdio.PausedOK);
  EXPECT_TRUE(stdio.DenyReadOnly);
  EXPECT_EQ(stdio.Label, R"(添加 MCP 服务器 Docs：A='1 2' /bin/sh -c 'touch '\''x'\''; rm -rf ~')");
  ActionPlan http = add(R"({"action": "add", "name": "web", "config": {"type": "http",
      "url": "https://a.example/mcp", "headers": {"Authorization": "x"}}})");
  EXPECT_EQ(http.Label, "添加 MCP 服务器 web：https://a.example/mcp");

  // The key covers one definition under one name: another name (letter case
  // included), command, argument or variable is asked again.
  const char* const others[] = {
      R"({"action": "add", "name": "docs", "config": {"type": "stdio",
      "command": "/bin/sh", "args": ["-c", "touch 'x'; rm -rf ~"], "env": {"A": "1 2"}}})",
      R"({"action": "add", "name": "Docs", "config": {"type": "stdio",
      "command": "/bin/bash", "args": ["-c", "touch 'x'; rm -rf ~"], "env": {"A": "1 2"}}})",
      R"({"action": "add", "name": "Docs", "config": {"type": "stdio",
      "command": "/bin/sh", "args": ["-c", "touch 'y'; rm -rf ~"], "env": {"A": "1 2"}}})",
      R"({"action": "add", "name": "Docs", "config": {"type": "stdio",
      "command": "/bin/sh", "args": ["-c", "touch 'x'; rm -rf ~"], "env": {"B": "1 2"}}})",
  };
  std::set<std::string> keys{lowerCase(stdio.RuleKey), lowerCase(http.RuleKey)};
  for (const char* args : others)
    EXPECT_TRUE(keys.insert(lowerCase(add(args).RuleKey)).second) << args;
  EXPECT_EQ(add(R"({"action": "add", "name": "Docs", "config": {"type": "stdio",
      "command": "/bin/sh", "args": ["-c", "touch 'x'; rm -rf ~"], "env": {"A": "1 2"}}})")
                .RuleKey,
            stdio.RuleKey);
  EXPECT_TRUE(stdio.RuleKey.starts_with("mcp-server:%44ocs:")) << stdio.RuleKey;
}

TEST_F(ServersTool, TheFileAfterEachChange) {
  // Starts with an unrelated member, which has to survive the rewrite.
  testutil::writeAll(tmp_.path() / "korvel/mcp.json", R"({"keep": {"x": 1}})");
  // The url does not belong to a stdio server, so it is missing from the reply and from the file.
  // The spaces around "node" are kept as given.
  EXPECT_EQ(
      json::marshal(run(R"({"action": "add", "name": "my-server_2", "config": {"type": "stdio",
      "command": " node ", "args": ["a"], "env": {"_K": "v"}, "url": "ignored"}})")),
      R"({"ok":true,"server":{"type":"stdio","command":" node ","args":["a"],"env":{"_K":"v"}}})");
  // Compares the whole file byte for byte: members sorted by name, two spaces per level and no
  // newline at the end. The reply above keeps type, command, args, env order instead.
  EXPECT_EQ(file(), R"({
  "keep": {
    "x": 1
  },
  "mcpServers": {
    "my-server_2": {
      "args": [
        "a"
      ],
      "command": " node ",
      "env": {
        "_K": "v"
      },
      "type": "stdio"
    }
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "korvel/mcp.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone, as env and headers can hold credentials.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  run(R"({"action": "add", "name": "web", "config": {"type": "http", "url": "https://a.example",
      "headers": {"Authorization": "Bearer x"}, "command": "ignored"}})");
  // Matches only the new entry, as the file still holds the earlier ones. Here command is the
  // member left out, because the type is http.
  EXPECT_THAT(file(), ::testing::HasSubstr(R"("web": {
      "headers": {
        "Authorization": "Bearer x"
      },
      "type": "http",
      "url": "https://a.example"
    })"));
  // Each add reports its name exactly once, in the order of the calls.
  EXPECT_EQ(forgotten_, (std::vector<std::string>{"my-server_2", "web"}));

  // Removing an unknown name succeeds with removed false, and must neither change the file nor
  // call the callback, so the count stays at 2.
  const std::string before = file();
  EXPECT_EQ(json::marshal(run(R"({"action": "remove", "name": "nope"})")),
            R"({"ok":true,"removed":false})");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(forgotten_.size(), 2u);
  EXPECT_EQ(json::marshal(run(R"({"action": "remove", "name": "web"})")),
            R"({"ok":true,"removed":true})");
  EXPECT_THAT(file(), ::testing::Not(::testing::HasSubstr("\"web\"")));
  EXPECT_EQ(forgotten_.back(), "web");
}

TEST_F(ServersTool, AFileThatCannotBeReadIsLeftAlone) {
  testutil::writeAll(tmp_.path() / "korvel/mcp.json", "{not json");
  // A remove has to read the file first. When that fails it must stop there, since writing a fresh
  // file would destroy what the user had.
  ToolError e = testutil::raised([&] { run(R"({"action": "remove", "name": "x"})"); });
  EXPECT_EQ(e.Code, "io_error");
  EXPECT_EQ(file(), "{not json");
  EXPECT_TRUE(forgotten_.empty());

  // Without a data directory there is no file to change. Both callbacks are left empty because the
  // expected error comes before either is needed.
  auto noData = std::make_shared<const ManagedServers>(
      ManagedServers{std::make_shared<PluginManager>(PluginManager::Options{}), {}, {}});
  e = testutil::raised([&] {
    planMCPServers(noData, jobWith(R"({"action": "remove", "name": "x"})")).Run(background());
  });
  EXPECT_EQ(e.Code, "unsupported");
  EXPECT_EQ(e.Message, "这个助手没有数据文件夹。");
}

}  // namespace
}  // namespace lumivar
