/*
 * Checks the settings file from both sides: what a load accepts, and what the setters write.
 * Loading is driven by a table of JSON texts, each written over the same file; saving is checked
 * by exact text, by mode and by a second load. The last test covers the display name of a folder,
 * which needs no file.
 */
#include "permissions/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace lumivar {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    // "project" is really created because the loader keeps a folder just when it exists.
    dir_ = fs::temp_directory_path() / ("settings-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "project");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& text) {
    std::string path = (dir_ / "settings.json").string();
    std::ofstream(path) << text;
    return path;
  }
  fs::path dir_;
};

TEST_F(SettingsTest, LoadTable) {
  std::string project = (dir_ / "project").string();
  // folder tells whether the project folder survives the load; otherwise "" is expected. The rows
  // separate two kinds of bad value: a cap of 7 or -1 falls back alone and the folder stays, while
  // "2", 2.5 or a numeric folder discards both fields.
  struct Case {
    std::string text;
    LocalCap cap;
    bool folder;
  } cases[] = {
      {R"({"local_cap":2,"project_folder":")" + project + "\"}", CapReadOnly, true},
      {R"({"LOCAL_CAP":1,"Project_Folder":")" + project + "\"}", CapConfirmEach, true},
      {R"({"local_cap":7,"project_folder":")" + project + "\"}", CapFollowWeb, true},
      {R"({"local_cap":-1,"project_folder":")" + project + "\"}", CapFollowWeb, true},
      {R"({"local_cap":"2","project_folder":")" + project + "\"}", CapFollowWeb, false},
      {R"({"local_cap":2.5,"project_folder":")" + project + "\"}", CapFollowWeb, false},
      {R"({"local_cap":3,"project_folder":7})", CapFollowWeb, false},
      {R"({"local_cap":3,"project_folder":")" + project + "/missing\"}", CapPaused, false},
      {R"({"local_cap":3,"project_folder":null})", CapPaused, false},
      {"not json", CapFollowWeb, false},
      {"[1,2]", CapFollowWeb, false},
  };
  for (const auto& c : cases) {
    auto s = LoadSettings(write(c.text));
    EXPECT_EQ(s->Cap(), c.cap) << c.text;
    EXPECT_EQ(s->ProjectFolder(), c.folder ? project : "") << c.text;
  }
  EXPECT_EQ(LoadSettings((dir_ / "absent.json").string())->Cap(), CapFollowWeb);
}

TEST_F(SettingsTest, SavesAtomicallyWithMode0600) {
  std::string path = (dir_ / "s.json").string();
  auto s = LoadSettings(path);
  s->SetCap(CapReadOnly);
  s->SetProjectFolder((dir_ / "project").string());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"local_cap":2,"project_folder":")" + (dir_ / "project").string() + "\"}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Clearing the folder rewrites the file with the cap as well, so the second load must still find
  // CapReadOnly.
  s->SetProjectFolder("");
  auto again = LoadSettings(path);
  EXPECT_EQ(again->Cap(), CapReadOnly);
  EXPECT_EQ(again->ProjectFolder(), "");
}

// The save fails for want of its parent folder, which must not be created, and the setter still
// takes effect.
TEST_F(SettingsTest, UnwritableFolderKeepsValuesForTheRun) {
  auto s = LoadSettings((dir_ / "missing-folder" / "s.json").string());
  s->SetCap(CapPaused);
  EXPECT_EQ(s->Cap(), CapPaused);
  EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
}

TEST(ProjectName, Table) {
  EXPECT_EQ(projectNameOf("/Users/a/Project/"), "Project");
  EXPECT_EQ(projectNameOf("/Users/a/Project"), "Project");
  EXPECT_EQ(projectNameOf("/"), "/");
  EXPECT_EQ(projectNameOf("///"), "///");
  EXPECT_EQ(projectNameOf(""), "");
  EXPECT_EQ(projectNameOf("/a/."), "/a/.");
}

}  // namespace
}  // namespace lumivar
