// The files that decide what the helper runs, as the assembled agent plans
// their changes: every file that discovery reads hooks or MCP servers from
// (the project's, the user's, the helper's own) is an action with a key for
// that one file, the helper's data stays refused, and an ordinary file in the
// project is still an edit that "acceptEdits" lets through.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/agent_parts.h"
#include "app/run_choices.h"
#include "base/case_rule.h"
#include "testing/env.h"
#include "testing/recording_ui.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

enum class Planned { action, edit, refused };

TEST(CommandFiles, ChangesOfConfigurationThatRunsProgramsAreActions) {
  testutil::TempDir tmp;
  const std::string base = fs::canonical(tmp.path()).string();
  const std::string home = base + "/home", project = base + "/proj", data = base + "/data";
  for (const std::string& dir : {home + "/.korvel", project + "/.korvel", data + "/korvel"}) {
    fs::create_directories(dir);
  }
  testutil::writeAll(project + "/.mcp.json", "{}");
  fs::create_symlink(".mcp.json", project + "/link.json");
  testutil::ScopedEnv env("HOME", home);
  auto settings = std::make_shared<Settings>();
  settings->SetProjectFolder(project);
  AgentParts parts = buildAgent("http://127.0.0.1:9/", "token", settings,
                                std::make_shared<testutil::RecordingUI>(), data,
                                RunChoices{.headless = true});

  const bool folded = volumeIgnoresCase(project);
  struct Case {
    std::string path;
    Planned want;
    std::string label;  // when not the path itself
  } cases[] = {
      {project + "/.mcp.json", Planned::action, ""},
      {project + "/.korvel/settings.json", Planned::action, ""},
      {project + "/.korvel/settings.local.json", Planned::action, ""},
      {home + "/.korvel/settings.json", Planned::action, ""},
      {home + "/.korvel.json", Planned::action, ""},
      {project + "/link.json", Planned::action, project + "/.mcp.json"},
      {project + "/.MCP.json", folded ? Planned::action : Planned::edit, ""},
      // Discovery reads no server file of that name in the home folder, and
      // no local settings there.
      {home + "/.mcp.json", Planned::edit, ""},
      {home + "/.korvel/settings.local.json", Planned::edit, ""},
      {project + "/src/main.c", Planned::edit, ""},
      // The helper's own server, hook and plugin files are its data.
      {data + "/korvel/mcp.json", Planned::refused, ""},
      {data + "/korvel/settings.json", Planned::refused, ""},
      {data + "/plugins.json", Planned::refused, ""},
      {data + "/korvel/plugins/m/p/hooks/hooks.json", Planned::refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto job = std::make_shared<Job>();
    job->Tool = "mac_write";
    job->Scope = "s";
    job->args = Args(json::Value::record({{"file_path", c.path}, {"content", "{}"}}));
    if (c.want == Planned::refused) {
      EXPECT_EQ(testutil::raised([&] { parts.agent->planFor(job); }).Code, "permission_denied");
      continue;
    }
    const ActionPlan plan = parts.agent->planFor(job);
    const std::string label = c.label.empty() ? c.path : c.label;
    EXPECT_EQ(plan.Label, label);
    EXPECT_EQ(plan.Kind, "write");
    const Decision decided = parts.perms->Decide("acceptEdits", "s", plan).first;
    if (c.want == Planned::action) {
      EXPECT_EQ(plan.Class, ClassAction);
      EXPECT_EQ(plan.RuleKey, "edit:file:" + label);
      EXPECT_FALSE(plan.InsideProject);
      EXPECT_EQ(decided, Decision::Ask);
    } else {
      EXPECT_EQ(plan.Class, ClassEdit);
      const bool inside = c.path.starts_with(project + "/");
      EXPECT_EQ(plan.InsideProject, inside);
      EXPECT_EQ(decided, inside ? Decision::Allow : Decision::Ask);
    }
  }

  // With the home folder as the project, its .mcp.json is the project's.
  settings->SetProjectFolder(home);
  auto job = std::make_shared<Job>();
  job->Tool = "mac_write";
  job->args = Args(json::Value::record({{"file_path", home + "/.mcp.json"}, {"content", "{}"}}));
  EXPECT_EQ(parts.agent->planFor(job).Class, ClassAction);
}

}  // namespace
}  // namespace lumivar
