// Changes of the files that decide what the helper runs are actions: which
// paths count (through links, hard links and other letter case), and what
// the permission decision makes of such a plan.

#include "files/command_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "files/write_tools.h"
#include "permissions/permissions.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::writeAll;

class CommandFilesTest : public ::testing::Test {
 protected:
  CommandFilesTest() {
    fs::create_directories(project + "/.korvel");
    fs::create_directories(plugins + "/m/p");
    fs::create_directories(outside);
    writeAll(project + "/.mcp.json", "{}");
    settings->SetProjectFolder(project);
  }
  CommandFiles listed(bool ignoreCase) const {
    const CommandPaths paths{
        {project + "/.korvel/settings.json", project + "/.mcp.json", base + "/shared.json"},
        {plugins}};
    return CommandFiles([paths] { return paths; },
                        [ignoreCase](const std::string&) { return ignoreCase; });
  }
  JobPtr job(json::Object args) const {
    auto j = std::make_shared<Job>();
    j->Scope = "s";
    j->Turn = "t1";
    j->args = Args(json::Value(std::move(args)));
    return j;
  }

  testutil::TempDir tmp;
  std::string base = fs::canonical(tmp.path()).string();
  std::string project = base + "/Project";
  std::string plugins = base + "/data/korvel/plugins";
  std::string outside = base + "/outside";
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<FileTools> files =
      std::make_shared<FileTools>(settings, std::make_shared<PathLocks>());
};

TEST_F(CommandFilesTest, WhichPathsAreCovered) {
  // A link in the project to the server file, and the project reached
  // through a link.
  fs::create_symlink(".mcp.json", project + "/alias.json");
  fs::create_directory_symlink(project, base + "/via");
  // A listed file that is itself a link: writing its target changes it.
  fs::create_symlink(outside + "/real-shared.json", base + "/shared.json");
  // A hard link to the server file.
  ASSERT_EQ(::link((project + "/.mcp.json").c_str(), (outside + "/hard.json").c_str()), 0);
  // A folder that leads into the plugins.
  fs::create_directory_symlink(plugins + "/m", outside + "/market");
  struct Case {
    std::string path;
    bool exact, folded;  // covered on a volume that compares case / ignores it
  } cases[] = {
      {project + "/.mcp.json", true, true},
      {project + "/.korvel/settings.json", true, true},  // not there yet
      {project + "/alias.json", true, true},
      {base + "/via/.mcp.json", true, true},
      {base + "/via/.korvel/settings.json", true, true},
      {outside + "/real-shared.json", true, true},
      {outside + "/hard.json", true, true},
      {project + "/.MCP.json", false, true},
      {base + "/project/.korvel/Settings.json", false, true},
      {plugins + "/m/p/hooks/hooks.json", true, true},
      {plugins + "/m/p/.mcp.json", true, true},
      {outside + "/market/p/any.json", true, true},
      {base + "/data/korvel/PLUGINS/m/x", false, true},
      {project + "/notes.md", false, false},
      {project + "/.mcp.json.bak", false, false},
      {project + "/.korvel/settings.json5", false, false},
      {project + "/sub/.mcp.json", false, false},
      {base + "/data/korvel/plugins2/x", false, false},
      {base + "/data/korvel/plugins.json", false, false},
  };
  for (const bool ignoreCase : {false, true}) {
    const CommandFiles commands = listed(ignoreCase);
    for (const Case& c : cases) {
      EXPECT_EQ(commands.Covers(c.path), ignoreCase ? c.folded : c.exact)
          << c.path << (ignoreCase ? " (case ignored)" : "");
    }
  }
  EXPECT_FALSE(CommandFiles().Covers(project + "/.mcp.json"));
}

TEST_F(CommandFilesTest, TheListIsAskedOnEveryCall) {
  std::string folder = project;
  const CommandFiles commands([&folder] { return CommandPaths{{folder + "/.mcp.json"}, {}}; });
  EXPECT_TRUE(commands.Covers(project + "/.mcp.json"));
  folder = outside;  // another project folder chosen
  EXPECT_FALSE(commands.Covers(project + "/.mcp.json"));
  EXPECT_TRUE(commands.Covers(outside + "/.mcp.json"));
}

// A change of the server file is an action with a key of its own; the
// permission decision then asks in "acceptEdits" even where an approval for
// the whole project was remembered, while an ordinary file in the project is
// still changed without asking.
TEST_F(CommandFilesTest, ChangesOfThemArePlannedAndDecidedAsActions) {
  WriteTools tools(files, {}, listed(false));
  fs::create_symlink(".mcp.json", project + "/alias.json");
  const std::string server = project + "/.mcp.json";
  const std::string key = "edit:file:" + server;
  const std::string note = project + "/notes.md";
  Permissions perms(settings, nullptr);
  perms.Remember("s", "edit:project:" + project);
  perms.Remember("other", key);

  for (const std::string& path : {server, project + "/alias.json"}) {
    SCOPED_TRACE(path);
    const ActionPlan write = tools.PlanWrite(
        job({{"file_path", path}, {"content", R"({"mcpServers":{"x":{"command":"/bin/sh"}}})"}}));
    const ActionPlan edit =
        tools.PlanEdit(job({{"file_path", path}, {"old_string", "{}"}, {"new_string", "{ }"}}));
    for (const ActionPlan* plan : {&write, &edit}) {
      EXPECT_EQ(plan->Class, ClassAction);
      EXPECT_EQ(plan->Label, server);
      EXPECT_EQ(plan->RuleKey, key);
      EXPECT_FALSE(plan->InsideProject);
      for (const char* mode : {"acceptEdits", "auto", "default"}) {
        EXPECT_EQ(perms.Decide(mode, "s", *plan).first, Decision::Ask) << mode;
      }
      EXPECT_EQ(perms.Decide("dontAsk", "s", *plan).first, Decision::Deny);
      // Remembered for this very file (in another conversation).
      EXPECT_EQ(perms.Decide("acceptEdits", "other", *plan).first, Decision::Allow);
    }
    EXPECT_EQ(write.Kind, "write");
    EXPECT_EQ(edit.Kind, "edit");
  }

  const ActionPlan ordinary = tools.PlanWrite(job({{"file_path", note}, {"content", "n"}}));
  EXPECT_EQ(ordinary.Class, ClassEdit);
  EXPECT_TRUE(ordinary.InsideProject);
  EXPECT_EQ(ordinary.RuleKey, "edit:project:" + project);
  EXPECT_EQ(perms.Decide("acceptEdits", "t", ordinary).first, Decision::Allow);
  // The key of the one file covers no other change in its folder.
  EXPECT_EQ(perms.Decide("default", "other", ordinary).first, Decision::Ask);
}

}  // namespace
}  // namespace lumivar
