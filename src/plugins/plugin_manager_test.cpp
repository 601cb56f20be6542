/*
 * Runs PluginManager end to end against a marketplace kept in a git repository: add it, install
 * from it, then check the returned JSON, the plugin folders, the registry text and what discovery
 * finds. The Plugins tests build on fixture state, so a marketplace is added before anything is
 * installed from it. The two tests at the end construct a PluginManager themselves, one over
 * handwritten files and one with an empty data directory. Failures are checked by error code and
 * mostly by exact message.
 */
#include "plugins/plugin_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "config/discovery.h"
#include "plugins/descriptions.h"
#include "plugins/plugin_fixture.h"
#include "testing/lock_util.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::readAll;

using Plugins = testutil::PluginFixture;

// Holds the exact text "source":"plugin:octo-market/alpha" that PluginServers::close searches for,
// so a pooled connection with this fingerprint belongs to alpha.
std::string alphaFingerprint() {
  return R"({"command":"x","source":"plugin:octo-market/alpha","type":"stdio"})";
}

TEST_F(Plugins, InstallsThreePluginsThatDiscoveryFinds) {
  addMarket();
  pool("alpha-server", alphaFingerprint());
  // This id merely begins with alpha's. The searched text includes the closing quote, so alphabet
  // does not match and its connection has to survive the install.
  pool("other", R"({"command":"x","source":"plugin:octo-market/alphabet","type":"stdio"})");

  Result a = install("alpha");
  EXPECT_EQ(json::marshal(*a.find("plugin")->find("version")), R"("1.0.0")");
  const json::Value& d = *a.find("plugin");
  // The counts are compared as JSON text, so each has to be the number 1; the string "1" would
  // marshal with its quotes and fail.
  for (const char* key : {"skills", "agents", "commands", "hooks", "mcp_servers"})
    EXPECT_EQ(json::marshal(*d.find(key)), "1") << key;
  EXPECT_EQ(*d.find("id")->asString(), "octo-market/alpha");
  EXPECT_TRUE(*d.find("enabled")->asBool());
  // Only the installed plugin's own server is closed.
  EXPECT_THAT(forgotten(), ElementsAre("alpha-server"));

  // gamma goes in before beta, so the sorted ids further down show that the order comes from the
  // id and not from the time of installation. An empty version is a valid result here.
  EXPECT_EQ(*install("gamma").find("plugin")->find("version")->asString(), "");
  EXPECT_EQ(*install("beta").find("plugin")->find("version")->asString(), "2.0.0");

  const auto dir = plugins() / "octo-market/alpha";
  struct stat st {};
  ASSERT_EQ(::stat((dir / "bin/server.sh").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The server script has to stay
  // executable, while the entry record is for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir / ".lumivar-entry.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(readAll(dir / ".lumivar-entry.json"), HasSubstr("\"description\": \"the first\""));

  std::vector<std::string> ids;
  for (const installedPlugin& p : manager_->Installed()) ids.push_back(p.id);
  EXPECT_THAT(ids, ElementsAre("octo-market/alpha", "octo-market/beta", "octo-market/gamma"));

  // Results follow the order of the ids, so index 2 is gamma among the servers and index 1 is beta
  // among the hooks. The size assertions come first because they stop the test before an index
  // could run past the end.
  auto servers = discoverServers(background(), manager_->EnabledSources());
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[2].Source, "plugin:octo-market/gamma");
  EXPECT_EQ(servers[2].Command, (plugins() / "octo-market/gamma/bin/server.sh").string());
  HookMap hooks = discoverHooks(background(), manager_->EnabledSources());
  ASSERT_EQ(hooks["PreToolUse"].size(), 3u);
  EXPECT_EQ(hooks["PreToolUse"][1].Hooks[0].Command, "echo hook of beta");

  Result listed = manager_->listPlugins(background());
  EXPECT_EQ(listed.find("plugins")->asArray()->size(), 3u);
}

TEST_F(Plugins, DisableEnableAndRemove) {
  addMarket();
  install("alpha");
  install("beta");
  // Pooled after both installs, because an install closes the plugin's connections too. This way
  // the forget seen below can come from the disable.
  pool("alpha-server", alphaFingerprint());

  Result off = manager_->change("disable", "octo-market/alpha");
  EXPECT_FALSE(*off.find("plugin")->find("enabled")->asBool());
  ASSERT_EQ(manager_->EnabledSources().size(), 1u);
  EXPECT_EQ(manager_->EnabledSources()[0].name, "plugin:octo-market/beta");
  // Polled instead of checked once, since closeLater does its work on a background task that may
  // still be running when change returns.
  EXPECT_TRUE(testutil::eventually([&] { return forgotten().count("alpha-server") == 1; }));
  // A disabled plugin is still counted.
  EXPECT_EQ(
      json::marshal(*describePlugin(background(), *manager_->store(), manager_->Installed()[0])
                         .find("skills")),
      "1");

  EXPECT_TRUE(
      *manager_->change("enable", "octo-market/alpha").find("plugin")->find("enabled")->asBool());
  EXPECT_EQ(manager_->EnabledSources().size(), 2u);

  EXPECT_EQ(json::marshal(manager_->change("remove", "octo-market/alpha")), R"({"ok":true})");
  // The marketplace folder stays while beta is still in it and goes away with its last plugin.
  EXPECT_FALSE(std::filesystem::exists(plugins() / "octo-market/alpha"));
  EXPECT_TRUE(std::filesystem::exists(plugins() / "octo-market"));
  manager_->change("remove", "octo-market/beta");
  EXPECT_FALSE(std::filesystem::exists(plugins() / "octo-market"));
  EXPECT_TRUE(manager_->Installed().empty());
  EXPECT_THAT(registry(), HasSubstr("\"plugins\": []"));

  // Once removed, an id is unknown again: enabling it raises an error and does not quietly
  // succeed.
  ToolError e = testutil::raised([&] { manager_->change("enable", "octo-market/alpha"); });
  EXPECT_EQ(e.Code, "not_found");
  EXPECT_EQ(e.Message, "没有安装插件 octo-market/alpha。");
}

TEST_F(Plugins, ListingEndsWithTheJobsContext) {
  addMarket();
  install("alpha");
  // Cancelled before the calls start, so the outcome does not depend on timing. One plugin is
  // installed so that there is content to count.
  ContextPtr ctx = withCancel(background());
  ctx->cancel();
  EXPECT_THROW(manager_->listPlugins(ctx), Cancelled);
  EXPECT_THROW(contentCounts(ctx, *manager_->store(), "octo-market/alpha"), Cancelled);
}

TEST_F(Plugins, ReinstallReplacesTheFolderAndEnables) {
  addMarket();
  install("alpha");
  // Disabled first, so that the enabled flag checked after the second install shows that
  // installing turns it on again.
  manager_->change("disable", "octo-market/alpha");
  // This file belongs to no version of the plugin. It would survive if the new files were copied
  // over the old folder, so its absence shows that the folder was replaced as a whole.
  testutil::writeAll(plugins() / "octo-market/alpha/stray.txt", "old");
  // The next version drops the command.
  runGit(root() + "/octo/market", {"rm", "-q", "plugins/alpha/commands/alpha-command.md"});
  // The identity is passed on the command line, so the commit works on a machine where git has no
  // user configured.
  runGit(root() + "/octo/market",
         {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", "v2"});
  Result again = install("alpha");
  EXPECT_TRUE(*again.find("plugin")->find("enabled")->asBool());
  EXPECT_EQ(json::marshal(*again.find("plugin")->find("commands")), "0");
  EXPECT_FALSE(std::filesystem::exists(plugins() / "octo-market/alpha/stray.txt"));
  // Installing the same id again reuses its registry entry and does not add a second one.
  EXPECT_EQ(manager_->Installed().size(), 1u);
}

TEST_F(Plugins, VersionFromACommitIsItsShortForm) {
  const std::string sha = commitFiles(root(), "octo/pinned", pluginFiles("pin", "p"));
  commitFiles(root(), "octo/pins",
              {{".korvel-plugin/marketplace.json",
                R"({"name": "pins", "plugins": [{"name": "pin", "source": {"source": "github",
                    "repo": "octo/pinned", "path": "p", "sha": ")" +
                    sha + R"(", "ref": "main"}}]})"}});
  manager_->addMarketplace(background(), "octo/pins", "main");
  Result r = manager_->install(background(), "pin", "pins", "octo/pins", "main");
  // The version falls back to the first seven characters of the pinned commit.
  EXPECT_EQ(*r.find("plugin")->find("version")->asString(), sha.substr(0, 7));
  // The catalog entry names both a sha and a ref. The download has to ask for the sha, so that
  // later commits on main cannot change what gets installed.
  EXPECT_THAT(github_.requests(), ::testing::Contains("/codeload/octo/pinned/zip/" + sha));
}

TEST_F(Plugins, InstallFailuresLeaveNothingBehind) {
  addMarket();
  // One plugin is installed beforehand, so the snapshots hold real content and would also reveal
  // damage to an existing installation.
  install("beta");
  const std::string before = registry();
  const auto treeBefore = tree();

  ToolError e = testutil::raised([&] { install("nope"); });
  EXPECT_EQ(e.Code, "not_found");
  EXPECT_EQ(e.Message, "插件市场 octo-market 里没有插件 nope。");

  // Replaces the catalog with three entries that fail in different ways: ghost points to a folder
  // the repository lacks, far to a repository that cannot be downloaded, and deep to a path of
  // 60000 characters.
  commitFiles(
      root(), "octo/market",
      {{".korvel-plugin/marketplace.json",
        R"({"name": "octo-market", "plugins": [{"name": "ghost", "source": "./plugins/ghost"},
                    {"name": "far", "source": {"source": "github", "repo": "octo/none"}},
                    {"name": "deep", "source": "./)" +
            std::string(60000, 'd') + R"("}]})"}});
  e = testutil::raised([&] { install("ghost"); });
  EXPECT_EQ(e.Code, "not_found");
  EXPECT_EQ(e.Message, "下载的仓库里没有插件文件夹 plugins/ghost。");
  // A folder named by the catalog is outside text, and cut as such.
  e = testutil::raised([&] { install("deep"); });
  EXPECT_EQ(e.Code, "not_found");
  EXPECT_THAT(e.Message, ::testing::StartsWith("下载的仓库里没有插件文件夹 ddd"));
  EXPECT_LT(e.Message.size(), 400u);
  e = testutil::raised([&] { install("far"); });
  EXPECT_EQ(e.Code, "download_failed");
  // far gives neither a sha nor a ref, so the message shows HEAD in its place.
  EXPECT_EQ(e.Message, "无法下载 octo/none（HEAD）：HTTP 404");

  EXPECT_EQ(registry(), before);
  EXPECT_EQ(tree(), treeBefore);
}

TEST_F(Plugins, TwoInstallationsOfOnePluginAtOnce) {
  addMarket();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      // An exception leaving a thread's function would end the whole test program, so a raised
      // ToolError here shows up as a crash and not as a failed expectation.
      if (install("alpha").find("ok")) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 2);
  ASSERT_EQ(manager_->Installed().size(), 1u);
  std::set<std::string> names;
  for (const auto& [rel, content] : tree()) names.insert(rel);
  // The full listing is compared, so a temporary file or half-written folder left in the plugins
  // folder by either thread fails the test.
  EXPECT_EQ(names, (std::set<std::string>{
                       "octo-market", "octo-market/alpha", "octo-market/alpha/.korvel-plugin",
                       "octo-market/alpha/.korvel-plugin/plugin.json",
                       "octo-market/alpha/.lumivar-entry.json", "octo-market/alpha/.mcp.json",
                       "octo-market/alpha/agents", "octo-market/alpha/agents/alpha-agent.md",
                       "octo-market/alpha/bin", "octo-market/alpha/bin/server.sh",
                       "octo-market/alpha/commands", "octo-market/alpha/commands/alpha-command.md",
                       "octo-market/alpha/hooks", "octo-market/alpha/hooks/hooks.json",
                       "octo-market/alpha/skills", "octo-market/alpha/skills/alpha-skill",
                       "octo-market/alpha/skills/alpha-skill/SKILL.md"}));
}

TEST(PluginSource, ManifestFromTheEntryThenPluginJson) {
  testutil::TempDir data;
  // The folder is written by hand and nothing is installed, so installedSource has only the files
  // and the id to work from.
  const auto dir = data.path() / "korvel/plugins/m/p";
  testutil::writeAll(dir / ".lumivar-entry.json",
                     R"({"name": "p", "skills": "./extra", "mcpServers": {"from-entry": {}},
                         "description": "not copied"})");
  testutil::writeAll(dir / ".korvel-plugin/plugin.json",
                     R"({"mcpServers": {"from-plugin": {"command": "x"}}})");
  PluginManager pm({.dataDir = data.path().string()});
  configSource s = installedSource(*pm.store(), "m/p");
  EXPECT_EQ(s.name, "plugin:m/p");
  EXPECT_EQ(s.pluginRoot, dir.string());
  // Neither of these two files exists in this test: the source names the paths without requiring
  // the files.
  EXPECT_EQ(s.settings, std::vector<std::string>{(dir / "hooks/hooks.json").string()});
  EXPECT_EQ(s.mcpFiles, std::vector<std::string>{(dir / ".mcp.json").string()});
  ASSERT_TRUE(s.manifest);
  // plugin.json wins key by key at the top level, without merging inside a key: its mcpServers
  // replaces the entry's, so from-entry is gone, while skills, which only the entry has, is kept.
  // The description is left out.
  EXPECT_EQ(json::marshal(*s.manifest),
            R"({"mcpServers":{"from-plugin":{"command":"x"}},"skills":"./extra"})");
  // A registry entry whose id leaves the plugins folder is counted as empty.
  EXPECT_EQ(json::marshal(contentCounts(background(), *pm.store(), "../..")),
            R"({"skills":0,"agents":0,"commands":0,"hooks":0,"mcp_servers":0})");
}

TEST(PluginsWithoutData, NothingIsInstalledAndNothingChanges) {
  PluginManager pm({.dataDir = "", .client = nullptr, .mcp = {}});
  EXPECT_TRUE(pm.Installed().empty());
  EXPECT_EQ(json::marshal(pm.listPlugins(background())), R"({"ok":true,"plugins":[]})");
  // Without a data directory the registry reads as empty, so change fails with not_found, while
  // install reports that there is no data folder.
  EXPECT_EQ(testutil::raised([&] { pm.change("enable", "a/b"); }).Code, "not_found");
  ToolError e = testutil::raised([&] { pm.install(background(), "p", "m", "o/r", "main"); });
  EXPECT_EQ(e.Code, "unsupported");
  EXPECT_EQ(e.Message, "这个助手没有数据文件夹。");
}

}  // namespace
}  // namespace lumivar
