// The helper's own files are no edit target: with the project folder holding
// the data directory (the project is the home folder), no permission mode may
// let the file tools change rules, settings or checkpoints.

#include "files/own_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/path_locks.h"
#include "checkpoints/checkpoints.h"
#include "engine/job.h"
#include "files/write_tools.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::readAll;
using testutil::writeAll;

class OwnFilesTest : public ::testing::Test {
 protected:
  OwnFilesTest() {
    settings->SetProjectFolder(home);
    fs::create_directories(data + "/checkpoints");
    writeAll(data + "/rules.json", R"({"rules":[],"version":1})");
    fs::create_directories(fs::path(settingsFile).parent_path());
    writeAll(settingsFile, R"({"local_cap":1})");
  }
  JobPtr job(json::Object args) {
    auto j = std::make_shared<Job>();
    j->Scope = "s";
    j->Turn = "t1";
    j->args = Args(json::Value(std::move(args)));
    return j;
  }
  ActionPlan planWrite(const std::string& path) {
    return tools.PlanWrite(job({{"file_path", path}, {"content", "x"}}));
  }
  ActionPlan planEdit(const std::string& path) {
    return tools.PlanEdit(
        job({{"file_path", path}, {"old_string", "rules"}, {"new_string", "bash:sh"}}));
  }

  testutil::TempDir tmp;
  std::string home = fs::canonical(tmp.path()).string() + "/Home";
  std::string data = home + "/Library/Application Support/Lumivar";
  // The settings file may lie elsewhere (as in local test mode).
  std::string settingsFile = fs::canonical(tmp.path()).string() + "/elsewhere/settings.json";
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<FileTools> files =
      std::make_shared<FileTools>(settings, std::make_shared<PathLocks>(),
                                  std::make_shared<Checkpoints>(data + "/checkpoints"));
  WriteTools tools{files, OwnFiles(data, settingsFile)};
};

TEST_F(OwnFilesTest, ChangesOfTheHelpersFilesAreRefusedWhateverTheirName) {
  fs::create_directories(home + "/proj");
  fs::create_directory_symlink(data, home + "/proj/link");
  fs::create_directory_symlink(data + "/checkpoints", home + "/proj/cp");
  fs::create_symlink(data + "/rules.json", home + "/rules-link.json");
  fs::create_symlink(data + "/new.json", home + "/dangling.json");
  std::string upper = data;
  upper.replace(upper.find("Lumivar"), 7, "LUMIVAR");
  const std::string refused[] = {
      data + "/rules.json",
      data + "/settings-v12.json",
      data + "/checkpoints/s/t1/manifest.json",  // folders not made yet
      data + "/checkpoints.key",
      upper + "/rules.json",           // letter case
      home + "/proj/link/rules.json",  // through a link to the folder
      home + "/proj/cp/s/t/1.bin",     // through a link into it
      home + "/rules-link.json",       // a link to a file in it
      settingsFile,                    // the settings file outside it
      fs::path(settingsFile).parent_path().string() + "/SETTINGS.json",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    // A change is decided on a link's target, so the refusal names the target.
    const std::string shown =
        fs::is_symlink(path) ? fs::absolute(fs::path(path).parent_path() / fs::read_symlink(path))
                                   .lexically_normal()
                                   .string()
                             : path;
    for (const bool write : {true, false}) {
      try {
        write ? planWrite(path) : planEdit(path);
        ADD_FAILURE() << "planned";
      } catch (const ToolError& e) {
        EXPECT_EQ(e.Code, "permission_denied");
        EXPECT_EQ(e.Message, kOwnFilesMessage + shown);
      }
    }
  }
  EXPECT_EQ(readAll(data + "/rules.json"), R"({"rules":[],"version":1})");

  // Next to them, the project is an ordinary edit target.
  for (const std::string& path :
       {home + "/notes.md", home + "/Library/Application Support/Lumivar2/x",
        fs::path(settingsFile).parent_path().string() + "/other.json"}) {
    const ActionPlan plan = planWrite(path);
    EXPECT_EQ(plan.InsideProject, path.starts_with(home)) << path;
    EXPECT_EQ(*plan.Run(background()).find("ok")->asBool(), true) << path;
  }
}

TEST_F(OwnFilesTest, AFolderTurnedIntoALinkAfterPlanningIsRefusedAtTheChange) {
  fs::create_directories(home + "/proj/sub");
  const ActionPlan plan = planWrite(home + "/proj/sub/rules.json");
  fs::remove(home + "/proj/sub");
  fs::create_directory_symlink(data, home + "/proj/sub");
  try {
    plan.Run(background());
    ADD_FAILURE() << "ran";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.Code, "permission_denied");
  }
  EXPECT_EQ(readAll(data + "/rules.json"), R"({"rules":[],"version":1})");
}

}  // namespace
}  // namespace lumivar
