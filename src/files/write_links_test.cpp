// The write and edit tools and symbolic links: a path whose last component
// is a link is decided on and changed at the link's target; a link that
// appears after the decision, at the file or at a folder on its way, is
// neither followed nor replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "checkpoints/rewind.h"
#include "files/file_change.h"
#include "files/write_tools.h"
#include "testing/immutable.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::readAll;
using testutil::writeAll;

class WriteLinksTest : public ::testing::Test {
 protected:
  WriteLinksTest() {
    fs::create_directories(root);
    fs::create_directories(outside);
    settings->SetProjectFolder(root);
  }
  void TearDown() override { store->WaitForPrunes(); }

  JobPtr job(json::Object args) {
    auto j = std::make_shared<Job>();
    j->Scope = "s";
    j->Thread = "th";
    j->Turn = "t1";
    j->args = Args(json::Value(std::move(args)));
    return j;
  }
  ActionPlan planWrite(const std::string& path, const std::string& content) {
    return tools.PlanWrite(job({{"file_path", path}, {"content", content}}));
  }
  ActionPlan planEdit(const std::string& path, const std::string& from, const std::string& to) {
    return tools.PlanEdit(job({{"file_path", path}, {"old_string", from}, {"new_string", to}}));
  }
  // What mac_read leaves behind (the stamp under the path as named).
  void read(const std::string& path) { files->remember("s", path, readAll(path)); }
  template <class F>
  ToolError raised(F f) {
    return testutil::raised(f);
  }

  testutil::TempDir tmp;
  std::string base = fs::canonical(tmp.path()).string();
  std::string root = base + "/project";
  std::string outside = base + "/outside";
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<Checkpoints> store = std::make_shared<Checkpoints>(base + "/data/checkpoints");
  std::shared_ptr<PathLocks> locks = std::make_shared<PathLocks>();
  std::shared_ptr<FileTools> files = std::make_shared<FileTools>(settings, locks, store);
  WriteTools tools{files};
};

TEST_F(WriteLinksTest, ChangeTargets) {
  fs::create_directories(root + "/dir");
  fs::create_symlink("real.txt", root + "/rel");
  fs::create_symlink(root + "/real.txt", root + "/abs");
  fs::create_symlink("rel", root + "/chain");
  fs::create_symlink(outside + "/new.txt", root + "/dangling");
  // ".." after a folder that is a link goes out of the link's target.
  fs::create_directory_symlink(outside, root + "/out");
  fs::create_symlink("../x.txt", outside + "/up");
  fs::create_symlink("loop", root + "/loop");
  struct Case {
    std::string path, want;
  } cases[] = {
      {root + "/plain.txt", root + "/plain.txt"},
      {root + "/rel", root + "/real.txt"},
      {root + "/abs", root + "/real.txt"},
      {root + "/chain", root + "/real.txt"},
      {root + "/dangling", outside + "/new.txt"},
      {root + "/out/up", base + "/x.txt"},
      {root + "/dir", root + "/dir"},
  };
  for (const Case& c : cases) {
    const Expected<std::string> got = changeTarget(c.path);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  const Expected<std::string> loop = changeTarget(root + "/loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().code, ELOOP);
}

// A link inside the project to a file inside it: the target is changed, the
// link stays a link, and a rewind puts the target's content back.
TEST_F(WriteLinksTest, LinkInsideTheProjectChangesItsTarget) {
  const std::string real = root + "/real.txt", link = root + "/link.txt";
  writeAll(real, "r0\n");
  fs::create_symlink("real.txt", link);
  read(link);
  ActionPlan plan = planWrite(link, "r1\n");
  EXPECT_EQ(plan.Label, real);
  EXPECT_TRUE(plan.InsideProject);
  EXPECT_EQ(plan.RuleKey, "edit:project:" + root);
  const Result r = plan.Run(background());
  EXPECT_EQ(*r.find("file_path")->asString(), real);
  EXPECT_EQ(readAll(real), "r1\n");
  EXPECT_TRUE(fs::is_symlink(link));
  // Its own write counts as read, under either name.
  planEdit(link, "r1", "r2").Run(background());
  EXPECT_EQ(readAll(real), "r2\n");
  EXPECT_TRUE(fs::is_symlink(link));

  const Result back = Rewind(store.get(), background(), *locks, "s", {"t1"}, false);
  EXPECT_EQ(*back.find("restored"), json::Value(json::Array{real}));
  EXPECT_EQ(readAll(real), "r0\n");
  EXPECT_TRUE(fs::is_symlink(link));
}

// In a folder that takes no new files, links to outside the project: the
// decision is asked about the outside file, never the project path.
TEST_F(WriteLinksTest, LinkToOutsideIsDecidedOnItsTarget) {
  const std::string secret = outside + "/secret.txt";
  writeAll(secret, "s0\n");
  fs::create_symlink(secret, root + "/link.txt");
  fs::create_symlink(outside + "/new.txt", root + "/dangling.txt");
  for (const auto& [link, target] : {std::pair{root + "/link.txt", secret},
                                     std::pair{root + "/dangling.txt", outside + "/new.txt"}}) {
    const ActionPlan plan = planWrite(link, "x");
    EXPECT_EQ(plan.Label, target);
    EXPECT_FALSE(plan.InsideProject);
    EXPECT_EQ(plan.RuleKey, "edit:" + outside);
  }
  testutil::Immutable folder(root);
  if (!folder.ok()) GTEST_SKIP() << "no immutable attribute on this file system";
  // The write needs a read of the file it changes, by either name.
  EXPECT_EQ(raised([&] { planWrite(root + "/link.txt", "x").Run(background()); }).Code,
            "read_required");
  EXPECT_EQ(readAll(secret), "s0\n");
}

// The decision was on a regular file; by the time the change runs, the
// student has put a link there. Neither the rename nor the direct write (in
// a folder that takes no new files) may go through it or replace it.
TEST_F(WriteLinksTest, LinkThatAppearsAfterTheDecisionIsNotFollowed) {
  const std::string secret = outside + "/secret.txt";
  writeAll(secret, "s0\n");
  for (const bool locked : {false, true}) {
    const std::string path = root + (locked ? "/locked.txt" : "/a.txt");
    writeAll(path, "a0\n");
    read(path);
    ActionPlan write = planWrite(path, "a1\n");
    ActionPlan edit = planEdit(path, "a0", "a1");
    fs::remove(path);
    fs::create_symlink(secret, path);
    read(path);  // even with a fresh read through the link
    std::optional<testutil::Immutable> folder;
    if (locked && !folder.emplace(root).ok()) {
      GTEST_SKIP() << "no immutable attribute on this file system";
    }
    for (ActionPlan* plan : {&write, &edit}) {
      const ToolError e = raised([&] { plan->Run(background()); });
      EXPECT_EQ(e.Code, "io_error");
      EXPECT_EQ(e.Message, "写入文件失败：open " + path + ": symbolic link, not followed");
    }
    EXPECT_EQ(readAll(secret), "s0\n");
    EXPECT_TRUE(fs::is_symlink(path));
  }
}

// The decision was on a file in project/sub (or in project/a/b); while it
// waited for approval, that folder (or one above it) was swapped for a link
// to a folder outside, holding a file of the same name that the assistant
// has even read through the link. Nothing may land outside; the change
// fails and says why.
TEST_F(WriteLinksTest, FolderSwappedForALinkAfterTheDecisionIsNotFollowed) {
  struct Case {
    std::string name;
    std::string folder;   // the file's folder below the project
    std::string swapped;  // the folder that becomes a link
    bool exists;          // the file exists at the decision
    bool edit;
  };
  const Case cases[] = {
      {"write over a file", "sub", "sub", true, false},
      {"edit", "sub", "sub", true, true},
      {"write of a new file", "sub", "sub", false, false},
      {"new file in a folder made later", "new", "new", false, false},
      {"write, grandparent swapped", "a/b", "a", true, false},
      {"edit, grandparent swapped", "a/b", "a", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir caseTmp;
    const std::string caseBase = fs::canonical(caseTmp.path()).string();
    const std::string project = caseBase + "/project", away = caseBase + "/outside";
    settings->SetProjectFolder(project);
    fs::create_directories(away);
    fs::create_directories(project);
    const std::string path = project + "/" + c.folder + "/x.txt";
    if (c.folder != "new") fs::create_directories(project + "/" + c.folder);
    if (c.exists) {
      writeAll(path, "x0\n");
      read(path);
    }
    ActionPlan plan = c.edit ? planEdit(path, "x0", "x1") : planWrite(path, "x1\n");
    EXPECT_TRUE(plan.InsideProject);
    EXPECT_EQ(plan.RuleKey, "edit:project:" + project);

    // What sits outside where the swapped folder's content will seem to be.
    const std::string mirror = away + "/" + c.folder.substr(c.swapped.size());
    fs::create_directories(mirror);
    writeAll(mirror + "/x.txt", "secret\n");
    if (fs::exists(project + "/" + c.swapped)) {
      fs::rename(project + "/" + c.swapped, project + "/" + c.swapped + "-old");
    }
    fs::create_directory_symlink(away, project + "/" + c.swapped);
    read(path);  // a fresh read through the link does not make it right

    const ToolError e = raised([&] { plan.Run(background()); });
    EXPECT_EQ(e.Code, "file_changed");
    EXPECT_EQ(e.Message,
              "上级文件夹在决定修改之后被换成了符号链接，没有写入：" + project + "/" + c.swapped);
    EXPECT_EQ(readAll(mirror + "/x.txt"), "secret\n");
    EXPECT_EQ(testutil::names(mirror), std::vector<std::string>{"x.txt"});
    if (c.exists) {
      EXPECT_EQ(readAll(project + "/" + c.swapped + "-old" + c.folder.substr(c.swapped.size()) +
                        "/x.txt"),
                "x0\n");
    }
    EXPECT_FALSE(fs::exists(store->turnDir("s", "t1")));
  }
}

// Links above the file that were there at the decision are where the
// decision was made: they still lead the change (as /tmp leads to
// /private/tmp on a Mac).
TEST_F(WriteLinksTest, LinksThatWereThereAtTheDecisionStillLead) {
  fs::create_directories(root + "/real");
  fs::create_directory_symlink(root + "/real", base + "/via");
  const std::string path = base + "/via/x.txt";
  ActionPlan write = planWrite(path, "v1\n");
  EXPECT_EQ(*write.Run(background()).find("created"), json::Value(true));
  EXPECT_EQ(readAll(root + "/real/x.txt"), "v1\n");
  ActionPlan edit = planEdit(path, "v1", "v2");
  edit.Run(background());
  EXPECT_EQ(readAll(root + "/real/x.txt"), "v2\n");
  // New folders below the link are made in the real folder.
  planWrite(base + "/via/n/m/y.txt", "y\n").Run(background());
  EXPECT_EQ(readAll(root + "/real/n/m/y.txt"), "y\n");
  EXPECT_EQ(fs::status(root + "/real/n").permissions(), fs::perms(0755));
}

TEST_F(WriteLinksTest, DirectWriteNeverFollowsALink) {
  const std::string secret = outside + "/secret.txt", link = root + "/link.txt";
  writeAll(secret, "s0\n");
  fs::create_symlink(secret, link);
  testutil::Immutable folder(root);
  if (!folder.ok()) GTEST_SKIP() << "no immutable attribute on this file system";
  const ToolError e = raised([&] { atomicWrite(link, "x", 0644); });
  EXPECT_EQ(e.Code, "io_error");
  EXPECT_EQ(readAll(secret), "s0\n");
}

}  // namespace
}  // namespace lumivar
