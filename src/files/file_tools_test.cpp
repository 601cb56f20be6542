#include "files/file_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>

#include "base/path_text.h"
#include "base/text.h"
#include "engine/tool.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

std::string asciiLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class FileToolsTest : public ::testing::Test {
 protected:
  FileToolsTest()
      : root_(fs::canonical(tmp_.path()).string()),
        project_(root_ + "/Proj"),
        settings_(std::make_shared<Settings>()),
        files_(settings_, std::make_shared<PathLocks>()) {
    fs::create_directories(project_);
    settings_->SetProjectFolder(project_);
  }

  void write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  template <class F>
  ToolError raised(F f) {
    return testutil::raised(f);
  }

  testutil::TempDir tmp_;
  std::string root_;
  std::string project_;
  std::shared_ptr<Settings> settings_;
  FileTools files_;
};

TEST_F(FileToolsTest, ResolveTable) {
  const std::string home = homeDirectory();
  struct Case {
    std::string text, want;
  } cases[] = {
      {"  '~/Notes/a.txt'  ", cleanPath(home + "/Notes/a.txt")},
      {"~", cleanPath(home)},
      {"\"~/\"", cleanPath(home)},
      {"$HOME/a", cleanPath(home + "/a")},
      {"$HOME", cleanPath(home)},
      {"$HOMEX/a", project_ + "/$HOMEX/a"},
      {"~bob/a", project_ + "/~bob/a"},
      {"a/../../b", root_ + "/b"},
      {"\"'\"/abs//x/./y/'\"", "/abs/x/y"},
      {"' a b '", project_ + "/ a b "},
      {"\xE3\x80\x80/x\xE3\x80\x80\n", "/x"},  // ideographic spaces and a line end
      {"/a/b/../../../c/", "/c"},
      {".", project_},
  };
  for (const auto& c : cases) EXPECT_EQ(files_.Resolve("s", c.text), c.want) << c.text;
}

TEST_F(FileToolsTest, ResolveErrors) {
  for (std::string text : {"", "   ", "  '\"\"'  ", "\t\"'\"\n"}) {
    ToolError e = raised([&] { files_.Resolve("s", text); });
    EXPECT_EQ(e.Code, "invalid_arguments");
    EXPECT_EQ(e.Message, "请提供文件路径。");
  }
  const std::string sent = std::string(" 'a\0b' ", 7);
  ToolError e = raised([&] { files_.Resolve("s", sent); });
  EXPECT_EQ(e.Code, "invalid_path");
  EXPECT_EQ(e.Message, "路径格式无效：" + echoText(sent));
  // A path no file can have comes back cut to one short line, whatever its
  // length, relative or not.
  for (const std::string& huge :
       {"/" + std::string(8 << 20, 'a'), std::string(PATH_MAX - 2, 'b') + "\n/x"}) {
    e = raised([&] { files_.Resolve("s", huge); });
    EXPECT_EQ(e.Code, "invalid_path");
    EXPECT_LT(e.Message.size(), 1000u);
    EXPECT_EQ(e.Message.find('\n'), std::string::npos);
  }
  EXPECT_EQ(files_.Resolve("s", "/" + std::string(200, 'c')), "/" + std::string(200, 'c'));
}

TEST_F(FileToolsTest, WorkingDirectoriesPerScope) {
  const std::string work = root_ + "/work";
  fs::create_directories(work);
  files_.SetWorkingDirectory("A", work);
  files_.SetWorkingDirectory("B", root_ + "/missing");  // ignored
  files_.SetWorkingDirectory("B", "");                  // ignored
  EXPECT_EQ(files_.Resolve("A", "x"), work + "/x");
  EXPECT_EQ(files_.Resolve("B", "x"), project_ + "/x");
  EXPECT_EQ(files_.Resolve("", "x"), project_ + "/x");  // the empty scope is a scope too

  fs::remove(work);
  EXPECT_EQ(files_.WorkingDirectory("A"), project_);
  fs::create_directories(work);  // the stale entry was kept, not removed
  EXPECT_EQ(files_.WorkingDirectory("A"), work);
  files_.ResetWorkingDirectories();
  EXPECT_EQ(files_.WorkingDirectory("A"), project_);

  settings_->SetProjectFolder(root_ + "/gone");
  EXPECT_EQ(files_.DefaultDirectory(), homeDirectory());
  settings_->SetProjectFolder("");
  EXPECT_EQ(files_.Resolve("A", "y"), cleanPath(homeDirectory() + "/y"));
}

TEST_F(FileToolsTest, InsideProjectWithCaseAndSymbolicLinks) {
  write(project_ + "/sub/file.txt", "x");
  write(root_ + "/outside/f.txt", "x");
  write(root_ + "/Proj2/x.md", "x");
  fs::create_directory_symlink(root_ + "/outside", project_ + "/linkdir");
  fs::create_symlink(root_ + "/outside/f.txt", project_ + "/linkfile.txt");
  fs::create_directory_symlink(root_ + "/outside", project_ + "/sub/deeper");
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {project_, true},
      {project_ + "/sub/file.txt", true},
      // The project folder in another case: another folder on this
      // case-sensitive volume.
      {asciiLower(project_) + "/x.md", false},
      {project_ + "/new/dir/file.txt", true},  // not created yet
      {root_ + "/Proj2/x.md", false},          // sibling with the same prefix
      {root_, false},
      {project_ + "/linkdir", false},
      {project_ + "/linkdir/f.txt", false},
      {project_ + "/linkfile.txt", false},
      {project_ + "/sub/deeper/f.txt", false},
  };
  for (const std::string& folder : {project_, project_ + "/", project_ + "//"}) {
    settings_->SetProjectFolder(folder);
    for (const auto& c : cases) EXPECT_EQ(files_.InsideProject(c.path), c.want) << c.path;
  }

  // The project folder itself is a symbolic link: nothing is inside.
  fs::create_directory_symlink(project_, root_ + "/linkproj");
  settings_->SetProjectFolder(root_ + "/linkproj");
  EXPECT_FALSE(files_.InsideProject(root_ + "/linkproj"));
  EXPECT_FALSE(files_.InsideProject(root_ + "/linkproj/sub/file.txt"));

  // A link above the project folder does not matter.
  fs::create_directories(root_ + "/real/Proj3");
  fs::create_directory_symlink(root_ + "/real", root_ + "/alias");
  settings_->SetProjectFolder(root_ + "/alias/Proj3");
  EXPECT_TRUE(files_.InsideProject(root_ + "/alias/Proj3/x"));

  for (const std::string folder : {"", "/", "//"}) {
    settings_->SetProjectFolder(folder);
    EXPECT_FALSE(files_.InsideProject(project_ + "/sub/file.txt")) << folder;
  }
}

// Names are compared the way the project's volume compares them; a folded
// name can differ in byte length, so the walk up to the project folder goes
// by components, and the component that matches the folder must be the
// folder itself.
TEST_F(FileToolsTest, InsideProjectFollowsTheVolumesCaseRule) {
  const auto filesWith = [&](bool fold) {
    return FileTools(settings_,
                     std::make_shared<PathLocks>([fold](const std::string&) { return fold; }));
  };
  const FileTools exact = filesWith(false);
  const FileTools folding = filesWith(true);
  write(root_ + "/outside/x.txt", "secret");
  // U+017F (long s) folds to "s" and is one byte longer; "s" beside it is a
  // link to somewhere else.
  const std::string longS = root_ + "/\xC5\xBF";
  fs::create_directories(longS);
  fs::create_directory_symlink(root_ + "/outside", root_ + "/s");
  // A real sibling that differs from the project folder only in case.
  fs::create_directories(root_ + "/PROJ");
  struct Case {
    std::string project, path;
    bool exactWant, foldingWant;
  } cases[] = {
      {longS, root_ + "/s/x.txt", false, false},
      {longS, root_ + "/s", false, false},
      {longS, longS + "/x.txt", true, true},
      {project_, root_ + "/PROJ/x.md", false, false},
      {project_, root_ + "/proj/x.md", false, false},  // no such folder: would be made outside
      {project_, project_ + "/x.md", true, true},
      // A project folder that does not exist yet: the text decides.
      {root_ + "/Later", root_ + "/later/x.md", false, true},
      {root_ + "/Later", root_ + "/Later/x.md", true, true},
  };
  for (const auto& c : cases) {
    settings_->SetProjectFolder(c.project);
    EXPECT_EQ(exact.InsideProject(c.path), c.exactWant) << c.path;
    EXPECT_EQ(folding.InsideProject(c.path), c.foldingWant) << c.path;
  }
}

TEST_F(FileToolsTest, EditRule) {
  const std::string essay = root_ + "/Ünï Essay";
  fs::create_directories(essay);
  settings_->SetProjectFolder(essay + "/");
  // Paths keep their spelling: no case folding, no trimming.
  EXPECT_EQ(files_.editRule(essay + "/a/b.txt"), "edit:project:" + essay);
  EXPECT_EQ(files_.editRule(root_ + "/Notes/a.txt"), "edit:" + root_ + "/Notes");
  EXPECT_EQ(files_.editRule(root_ + "/proj /a.txt"), "edit:" + root_ + "/proj ");
  EXPECT_EQ(files_.editRule(root_ + "/\u212Ait/a.txt"), "edit:" + root_ + "/\u212Ait");
  EXPECT_EQ(files_.editRule("/a.txt"), "edit:/");
  settings_->SetProjectFolder("");
  EXPECT_EQ(files_.editRule(essay + "/a/B.txt"), "edit:" + essay + "/a");
}

TEST_F(FileToolsTest, Freshness) {
  const std::string path = project_ + "/a.txt";
  write(path, "hello");
  ToolError e = raised([&] { files_.requireFresh("A", path); });
  EXPECT_EQ(e.Code, "read_required");
  EXPECT_EQ(e.Message, "修改已有文件之前，请先用 mac_read 读取它：" + path);

  files_.remember("A", path, "hello");
  EXPECT_NO_THROW(files_.requireFresh("A", path));
  EXPECT_EQ(raised([&] { files_.requireFresh("B", path); }).Code, "read_required");

  // Touched: new time, same content.
  struct timespec times[2] = {{1000, 0}, {1000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_NO_THROW(files_.requireFresh("A", path));

  // Changed content of the same size; an explicit time, as the clock may
  // not have moved since the first write.
  write(path, "jello");
  struct timespec later[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  e = raised([&] { files_.requireFresh("A", path); });
  EXPECT_EQ(e.Code, "file_changed");
  EXPECT_EQ(e.Message, "文件在读取之后被修改过，请重新读取再修改：" + path);

  // Our own write records the new stamp: the next change needs no read.
  files_.remember("A", path, "jello");
  EXPECT_NO_THROW(files_.requireFresh("A", path));
  write(path, "jello, world");
  files_.remember("A", path, "jello, world");
  EXPECT_NO_THROW(files_.requireFresh("A", path));

  fs::remove(path);
  EXPECT_EQ(raised([&] { files_.requireFresh("A", path); }).Code, "file_changed");

  // remember of a path that cannot be stat'ed records nothing.
  files_.remember("C", path, "x");
  EXPECT_EQ(raised([&] { files_.requireFresh("C", path); }).Code, "read_required");
}

}  // namespace
}  // namespace lumivar
