// The rules of single record kinds: hook groups and timeouts, which server
// definition wins, skill file lists, folder depth and the text budget.

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config_files.h"
#include "config/discovery.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::writeAll;

configSource plainSource(const std::string& name, const std::string& dir) {
  return {name, dir, {dir + "/settings.json"}, {dir + "/mcp.json"}, {}, std::nullopt};
}

class RulesTest : public ::testing::Test {
 protected:
  RulesTest() : root_(fs::canonical(tmp_.path()).string()) {}
  TempDir tmp_;
  const std::string root_;
};

TEST_F(RulesTest, HookGroupsAndTimeouts) {
  writeAll(root_ + "/a/settings.json", R"({"hooks": {"hooks": {
      "PostToolUse": [{"matcher": "mac_edit", "hooks": [
          {"type": "command", "command": "t0", "timeout": 0},
          {"type": "command", "command": "t30text", "timeout": "30"},
          {"type": "command", "command": "t7200", "timeout": 7200},
          {"type": "command", "command": "t2.9", "timeout": 2.9},
          {"type": "command", "command": "t1", "timeout": 1},
          {"type": "command", "command": "tneg", "timeout": -5},
          {"type": "command", "command": "thuge", "timeout": 1e400},
          {"type": "command", "command": "tnull", "timeout": null},
          {"type": "prompt", "command": "dropped"},
          {"type": "command", "command": "   "},
          {"type": "command", "command": 3},
          {"command": "no type"},
          "not an object"]},
        {"matcher": "only-prompts", "hooks": [{"type": "prompt", "prompt": "x"}]},
        {"matcher": 5, "hooks": [{"type": "command", "command": "odd matcher"}]},
        {"hooks": "not a list"},
        7],
      "Notification": "not a list"}}})");
  discovery d = newDiscovery(background(), 0);
  d.scanSource(false, true, false, plainSource("user", root_ + "/a"));
  ASSERT_EQ(d.hooks.size(), 1u);
  const std::vector<hookGroup>& groups = d.hooks.at("PostToolUse");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Matcher, "mac_edit");
  EXPECT_EQ(groups[0].Source, "user");
  EXPECT_EQ(groups[0].Root, "");
  std::vector<std::pair<std::string, int>> got;
  for (const hookCommand& c : groups[0].Hooks) {
    EXPECT_EQ(c.Type, "command");
    got.emplace_back(c.Command, c.Timeout);
  }
  const std::vector<std::pair<std::string, int>> want = {
      {"t0", 60}, {"t30text", 60}, {"t7200", 3600}, {"t2.9", 2},
      {"t1", 1},  {"tneg", 60},    {"thuge", 3600}, {"tnull", 60}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(groups[1].Matcher, "");
  EXPECT_EQ(groups[1].Hooks[0].Command, "odd matcher");
  HookMap one{{"Stop", {groups[1]}}};
  EXPECT_EQ(json::marshal(hookMapJSON(one)),
            R"({"Stop":[{"matcher":"","source":"user","root":"","hooks":)"
            R"([{"type":"command","command":"odd matcher","timeout":60}]}]})");
}

TEST_F(RulesTest, ABrokenSettingsFileLeavesTheNextOne) {
  const std::string dir = root_ + "/p";
  writeAll(dir + "/settings.json", "{broken");
  writeAll(dir + "/settings.local.json",
           R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "local"}]}]}})");
  configSource src = plainSource("project", dir);
  src.settings.push_back(dir + "/settings.local.json");
  discovery d = newDiscovery(background(), 0);
  d.scanSource(false, true, false, src);
  ASSERT_EQ(d.hooks["Stop"].size(), 1u);
  EXPECT_EQ(d.hooks["Stop"][0].Hooks[0].Command, "local");
}

TEST_F(RulesTest, FirstValidServerDefinitionWins) {
  writeAll(root_ + "/p/mcp.json", R"({"mcpServers": {"docs": {"type": "websocket", "url": "x"},
      "api": {"url": "https://project-api"}}})");
  writeAll(root_ + "/u/mcp.json", R"({"mcpServers": {"docs": {"command": "user-docs"},
      "api": {"url": "https://user-api"}}})");
  writeAll(root_ + "/plug/.mcp.json", R"({"mcpServers": null, "api": {"url": "https://plug"},
      "own": {"command": "${KORVEL_PLUGIN_ROOT}/own"}})");
  writeAll(root_ + "/plug/servers.json", R"({"mcpServers": {"file": {"url": "https://file"}}})");
  writeAll(root_ + "/escape.json", R"({"mcpServers": {"escape": {"url": "https://e"}}})");
  const std::string plug = root_ + "/plug";
  const std::vector<configSource> sources = {
      plainSource("project", root_ + "/p"),
      plainSource("user", root_ + "/u"),
      pluginSource("x", plug, *json::tryParse(R"({"mcpServers": ["servers.json",
          "../escape.json", {"inline": {"url": "https://inline"}},
          {"mcpServers": {"wrapped": {"url": "https://wrapped"}}}, 4]})")),
      // A manifest the plugin registry built itself, in field order.
      pluginSource(
          "y", plug + "/none",
          json::Value::record(
              {{"mcpServers",
                json::Value::record({{"zeta", json::Value::record({{"url", "https://zeta"}})},
                                     {"alpha", json::Value::record({{"command", "a"}})}})}})),
  };
  std::vector<std::string> got;
  for (const MCPServer& s : discoverServers(background(), sources)) {
    got.push_back(s.Name + " " + s.Source + " " + s.Command + s.URL);
  }
  const std::vector<std::string> want = {
      "api project https://project-api",
      "docs user user-docs",
      "own plugin:x " + plug + "/own",
      "file plugin:x https://file",
      "inline plugin:x https://inline",
      "wrapped plugin:x https://wrapped",
      "alpha plugin:y a",
      "zeta plugin:y https://zeta",
  };
  EXPECT_EQ(got, want);
}

TEST_F(RulesTest, SkillFilesAreBoundedAndSorted) {
  const std::string dir = root_ + "/skill";
  writeAll(dir + "/SKILL.md", "s");
  for (int i = 0; i < 250; ++i) writeAll(dir + "/data/f" + std::to_string(1000 + i), "");
  writeAll(dir + "/B.txt", "");
  writeAll(dir + "/a/SKILL.md", "");  // only the top SKILL.md is left out
  for (const char* skipped : {".git", ".hidden", "node_modules", "__pycache__", "venv"}) {
    writeAll(dir + "/" + skipped + "/x", "");
  }
  writeAll(dir + "/.env", "");  // hidden files are listed, hidden folders are not
  fs::create_symlink(dir + "/B.txt", dir + "/link.txt");
  std::string deep = dir + "/d1";
  for (int level = 2; level <= 8; ++level) deep += "/d" + std::to_string(level);
  writeAll(deep + "/too-deep", "");
  writeAll(dir + "/d1/d2/d3/d4/d5/d6/six-down", "");

  const std::vector<std::string> files = skillFiles(background(), dir);
  ASSERT_EQ(files.size(), 200u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  // Depth first in name order: ".env", "B.txt", "a/SKILL.md", the deep file,
  // then the first 196 data files.
  EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + 3),
            (std::vector<std::string>{".env", "B.txt", "a/SKILL.md"}));
  EXPECT_EQ(files[3], "d1/d2/d3/d4/d5/d6/six-down");
  EXPECT_EQ(files[4], "data/f1000");
  EXPECT_EQ(files.back(), "data/f1195");
}

TEST_F(RulesTest, MarkdownFolderDepthAndNames) {
  const std::string dir = root_ + "/commands";
  writeAll(dir + "/a/b/c/d/e/f/six.md", "");
  writeAll(dir + "/a/b/c/d/e/f/g/seven.md", "");
  writeAll(dir + "/top.Md", "");
  writeAll(dir + "/.hidden/x.md", "");
  writeAll(dir + "/.dot.md", "");
  fs::create_symlink(dir + "/top.Md", dir + "/alias.md");
  std::vector<std::string> names;
  for (const MarkdownFile& m : markdownFiles(background(), dir, true)) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{".dot", "a:b:c:d:e:f:six", "top"}));
  names.clear();
  for (const MarkdownFile& m : markdownFiles(background(), dir, false)) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{".dot", "top"}));
  // A manifest may name one file; a link to it counts.
  const std::vector<MarkdownFile> one = markdownFiles(background(), dir + "/alias.md", false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "alias");
}

TEST_F(RulesTest, TextBudgetIsSharedByTheRun) {
  const std::string dir = root_ + "/u";
  writeAll(dir + "/skills/a/SKILL.md", std::string(100, 'a'));
  writeAll(dir + "/agents/b.md", std::string(100, 'b'));
  writeAll(dir + "/commands/c.md", std::string(100, 'c'));
  const configSource src = plainSource("user", dir);

  discovery d = newDiscovery(background(), 150);
  d.scanSource(true, false, false, src);
  ASSERT_EQ(d.skills.size(), 1u);
  EXPECT_EQ(d.skills[0].skillMd.size(), 100u);
  EXPECT_FALSE(d.skills[0].truncated);
  EXPECT_EQ(d.agents[0].content, std::string(50, 'b'));
  EXPECT_TRUE(d.agents[0].truncated);
  EXPECT_EQ(d.commands[0].content, "");
  EXPECT_TRUE(d.commands[0].truncated);
  EXPECT_EQ(d.used, 150);

  discovery none = newDiscovery(background(), 0);
  none.scanSource(true, false, false, src);
  ASSERT_EQ(none.skills.size() + none.agents.size() + none.commands.size(), 3u);
  EXPECT_EQ(json::marshal(skillJSON(none.skills[0])),
            R"({"name":"a","source":"user","dir":")" + dir +
                R"(/skills/a","skill_md":"","files":[],"truncated":true})");
  EXPECT_EQ(json::marshal(docJSON(none.agents[0])),
            R"({"name":"b","source":"user","path":")" + dir +
                R"(/agents/b.md","content":"","truncated":true})");
}

TEST_F(RulesTest, AnEndedContextStopsTheRun) {
  const std::string dir = root_ + "/u";
  for (int i = 0; i < 5; ++i) writeAll(dir + "/skills/s" + std::to_string(i) + "/SKILL.md", "x");
  writeAll(dir + "/commands/c.md", "c");
  const ContextPtr ctx = withCancel(background());
  ctx->cancel();
  discovery d = newDiscovery(ctx, 1000);
  d.scanSource(true, true, true, plainSource("user", dir));
  EXPECT_TRUE(d.skills.empty());
  EXPECT_TRUE(d.commands.empty());
}

}  // namespace
}  // namespace lumivar
