#include "config/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::writeAll;

// One line per record, so a whole run compares as one list.
std::vector<std::string> summary(const discovery& d) {
  std::vector<std::string> out;
  for (const skillEntry& s : d.skills) out.push_back("skill " + s.name + " @" + s.source);
  for (const docEntry& a : d.agents) out.push_back("agent " + a.name + " @" + a.source);
  for (const docEntry& c : d.commands) out.push_back("command " + c.name + " @" + c.source);
  for (const auto& [event, groups] : d.hooks) {
    for (const hookGroup& g : groups) {
      std::string line = "hook " + event + " @" + g.Source + " [" + g.Matcher + "]";
      for (const hookCommand& c : g.Hooks)
        line += " " + c.Command + "/" + std::to_string(c.Timeout);
      out.push_back(line);
    }
  }
  for (const MCPServer& s : d.servers) {
    out.push_back("mcp " + s.Name + " @" + s.Source + " " + s.Type + " " + s.Command + s.URL);
  }
  return out;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  class Plugins : public PluginSources {
   public:
    std::vector<configSource> EnabledSources() const override { return sources; }
    std::vector<configSource> sources;
  };

  DiscoveryTest()
      : root_(fs::canonical(tmp_.path()).string()),
        project_(root_ + "/proj"),
        home_(root_ + "/home"),
        data_(root_ + "/data"),
        plugin_(root_ + "/plug") {}

  void file(const std::string& path, std::string_view bytes) { writeAll(path, bytes); }

  std::vector<configSource> sources() const {
    return configSourcesFor(project_, home_, data_, &plugins_);
  }

  discovery run(int64_t budget = 1 << 20) const {
    discovery d = newDiscovery(background(), budget);
    for (const configSource& s : sources()) d.scanSource(true, true, true, s);
    return d;
  }

  TempDir tmp_;
  const std::string root_, project_, home_, data_, plugin_;
  Plugins plugins_;
};

TEST_F(DiscoveryTest, SourcesInTheirOrder) {
  plugins_.sources = {pluginSource("p@m", plugin_, std::nullopt)};
  const std::vector<configSource> all = sources();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].name, "project");
  EXPECT_EQ(all[0].root, project_ + "/.korvel");
  EXPECT_EQ(all[0].settings, (std::vector<std::string>{project_ + "/.korvel/settings.json",
                                                       project_ + "/.korvel/settings.local.json"}));
  EXPECT_EQ(all[0].mcpFiles, std::vector<std::string>{project_ + "/.mcp.json"});
  EXPECT_EQ(all[1].name, "user");
  EXPECT_EQ(all[1].settings, std::vector<std::string>{home_ + "/.korvel/settings.json"});
  EXPECT_EQ(all[1].mcpFiles, std::vector<std::string>{home_ + "/.korvel.json"});
  EXPECT_EQ(all[2].name, "lumivar");
  EXPECT_EQ(all[2].root, data_ + "/korvel");
  EXPECT_EQ(all[2].mcpFiles, std::vector<std::string>{data_ + "/korvel/mcp.json"});
  EXPECT_EQ(all[3].name, "plugin:p@m");
  EXPECT_EQ(all[3].pluginRoot, plugin_);
  EXPECT_EQ(all[3].settings, std::vector<std::string>{plugin_ + "/hooks/hooks.json"});
  EXPECT_EQ(all[3].mcpFiles, std::vector<std::string>{plugin_ + "/.mcp.json"});
  for (const configSource& s : std::vector(all.begin(), all.begin() + 3)) {
    EXPECT_EQ(s.pluginRoot, "");
  }

  // No project, no data directory, plugins not asked for; home unknown is "/".
  const std::vector<configSource> few = configSourcesFor("", "/", "", nullptr);
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0].name, "user");
  EXPECT_EQ(few[0].root, "/.korvel");
  EXPECT_EQ(few[0].mcpFiles, std::vector<std::string>{"/.korvel.json"});

  const ConfigSources wired([] { return std::string(); }, "", &plugins_);
  EXPECT_EQ(wired.configSources(true).front().name, "user");
  EXPECT_EQ(wired.configSources(false).size(), 1u);
  EXPECT_EQ(wired.korvelDir(), "");
}

TEST_F(DiscoveryTest, EverySourceYieldsItsRecords) {
  const std::string pk = project_ + "/.korvel", uk = home_ + "/.korvel", dk = data_ + "/korvel";
  file(pk + "/skills/docs/SKILL.md", "---\nname: 'Docs Helper'\n---\nproject docs");
  file(pk + "/skills/docs/ref/api.txt", "x");
  file(pk + "/skills/plain/SKILL.md", "no front matter");
  file(pk + "/agents/rev.md", "---\nname: code-reviewer\n---\n");
  file(pk + "/agents/nested/deep.md", "agents are not nested");
  file(pk + "/commands/git/commit.md", "c");
  file(pk + "/commands/.hidden/x.md", "hidden");
  file(pk + "/commands/Deploy.MD", "d");
  file(pk + "/commands/notes.txt", "not markdown");
  file(pk + "/settings.json", R"({"hooks": {"PreToolUse": [{"matcher": "mac_bash",
      "hooks": [{"type": "command", "command": "echo pre"}]}]}})");
  file(pk + "/settings.local.json",
       R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command", "command": "echo local"}]}]}})");
  file(project_ + "/.mcp.json", R"({"mcpServers": {"docs": {"command": "project-docs"}},
      "flat": {"command": "ignored outside plugins"}})");

  file(uk + "/skills/other/SKILL.md", "---\nname: Docs Helper\n---\nuser docs");  // same name
  file(uk + "/skills/user-only/SKILL.md", "u");
  file(uk + "/agents/code-reviewer.md", "same name as the project's agent");
  file(uk + "/commands/git/commit.md", "same name as the project's command");
  file(uk + "/settings.json",
       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "echo stop"}]}]}})");
  file(home_ + "/.korvel.json", R"({"mcpServers": {"docs": {"command": "user-docs"},
      "web": {"url": "https://web/mcp"}}})");

  file(dk + "/skills/SKILL.md", "the folder itself is a skill");
  file(dk + "/commands/build.md", "b");
  file(dk + "/mcp.json", R"({"mcpServers": {"managed": {"type": "sse", "url": "https://m"}}})");

  file(plugin_ + "/skills/docs/SKILL.md", "---\nname: Docs Helper\n---\nplugin docs");
  file(plugin_ + "/extra/more/SKILL.md", "m");
  file(root_ + "/outside/SKILL.md", "must not be reached");
  file(plugin_ + "/agents/helper.md", "h");
  file(plugin_ + "/cmds/run.md", "r");
  file(plugin_ + "/hooks/hooks.json", R"({"hooks": {"PreToolUse": [{"matcher": "*",
      "hooks": [{"type": "command", "command": "${KORVEL_PLUGIN_ROOT}/hook.sh", "timeout": 5}]}]}})");
  file(plugin_ + "/.mcp.json", R"({"tool": {"command": "${KORVEL_PLUGIN_ROOT}/bin/server"},
      "web": {"url": "https://plugin-web"}})");
  file(plugin_ + "/more-hooks.json",
       R"({"SessionStart": [{"hooks": [{"type": "command", "command": "echo start"}]}]})");
  plugins_.sources = {pluginSource("tools@market", plugin_,
                                   *json::tryParse(R"({"skills": ["extra", "../outside", "/abs"],
          "commands": "cmds", "hooks": ["more-hooks.json", "../escape.json"],
          "mcpServers": {"inline": {"url": "https://inline"}}})"))};

  const discovery d = run();
  const std::vector<std::string> want = {
      "skill Docs Helper @project",
      "skill plain @project",
      "skill user-only @user",
      "skill skills @lumivar",
      "skill Docs Helper @plugin:tools@market",
      "skill more @plugin:tools@market",
      "agent code-reviewer @project",
      "agent helper @plugin:tools@market",
      "command Deploy @project",
      "command git:commit @project",
      "command build @lumivar",
      "command run @plugin:tools@market",
      "hook PreToolUse @project [mac_bash] echo pre/60",
      "hook PreToolUse @project [] echo local/60",
      "hook PreToolUse @plugin:tools@market [*] " + plugin_ + "/hook.sh/5",
      "hook SessionStart @plugin:tools@market [] echo start/60",
      "hook Stop @user [] echo stop/60",
      "mcp docs @project stdio project-docs",
      "mcp web @user http https://web/mcp",
      "mcp managed @lumivar sse https://m",
      "mcp tool @plugin:tools@market stdio " + plugin_ + "/bin/server",
      "mcp inline @plugin:tools@market http https://inline",
  };
  EXPECT_EQ(summary(d), want);

  ASSERT_FALSE(d.skills.empty());
  const skillEntry& docs = d.skills[0];
  EXPECT_EQ(docs.dir, pk + "/skills/docs");
  EXPECT_EQ(docs.skillMd, "---\nname: 'Docs Helper'\n---\nproject docs");
  EXPECT_EQ(docs.files, std::vector<std::string>{"ref/api.txt"});
  EXPECT_FALSE(docs.truncated);
  EXPECT_EQ(d.agents[0].path, pk + "/agents/rev.md");
  EXPECT_EQ(d.commands[1].path, pk + "/commands/git/commit.md");
  EXPECT_EQ(d.servers[3].Root, plugin_);
  EXPECT_EQ(d.servers[0].Root, "");
  EXPECT_EQ(d.hooks.at("PreToolUse")[2].Root, plugin_);
  int64_t placed = 0;
  for (const skillEntry& s : d.skills) placed += static_cast<int64_t>(s.skillMd.size());
  for (const auto* list : {&d.agents, &d.commands}) {
    for (const docEntry& e : *list) placed += static_cast<int64_t>(e.content.size());
  }
  EXPECT_EQ(d.used, placed);

  // A second run reads the files anew.
  fs::remove_all(pk + "/skills/docs");
  const std::vector<std::string> again = summary(run());
  EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 3),
            (std::vector<std::string>{"skill plain @project", "skill Docs Helper @user",
                                      "skill user-only @user"}));
}

TEST_F(DiscoveryTest, HomeAsProjectReadsItsSettingsOnce) {
  file(home_ + "/.korvel/settings.json",
       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify"}]}]}})");
  file(home_ + "/.korvel/skills/s/SKILL.md", "s");
  // The same file under another name counts once too.
  fs::create_symlink(home_ + "/.korvel/settings.json", home_ + "/.korvel/settings.local.json");
  discovery d = newDiscovery(background(), 100);
  for (const configSource& s : configSourcesFor(home_, home_, "", nullptr)) {
    d.scanSource(true, true, true, s);
  }
  EXPECT_EQ(summary(d),
            (std::vector<std::string>{"skill s @project", "hook Stop @project [] notify/60"}));
}

}  // namespace
}  // namespace lumivar
