/*
 * Runs the file-system helpers on real entries in temporary folders, so links, modes and renames
 * behave as the platform makes them. Write failures that are hard to provoke are injected at a
 * chosen WriteStep, and one test fills a small volume for real. The replacement tests compare the
 * returned failure with the content on disk and, in most cases, with the folder's listing, where a
 * forgotten temporary would show up.
 */
#include "base/fs_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "testing/env.h"
#include "testing/full_disk.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

using testutil::InjectedWriteFault;
using testutil::names;
using testutil::readAll;
using testutil::writeAll;

TEST(ReplaceFileContent, DiskFailuresLeaveTheFileAsItWas) {
  for (const int err : {ENOSPC, EDQUOT, EIO, EROFS}) {
    SCOPED_TRACE(err);
    testutil::TempDir dir;
    const fs::path p = dir / "a.txt";
    writeAll(p, "old text");
    {
      // The fault strikes at a write, when the temporary already exists, so the call must give up
      // rather than turn to the file itself.
      InjectedWriteFault full(WriteStep::write, 1, err);
      const auto r = replaceFileContent(p.string(), std::string(300000, 'n'), 0644);
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(r.error().touched);
      EXPECT_EQ(r.error().error.code, err);
    }
    EXPECT_EQ(readAll(p), "old text");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.txt"});  // no temporary left
  }
}

TEST(ReplaceFileContent, WritesInPlaceOnlyWhereTheFolderRefusesTheTemporary) {
  testutil::TempDir dir;
  const fs::path p = dir / "a.txt";
  writeAll(p, "old text");
  {
    // Only the seam refuses here; the real folder is writable, so the direct write that follows
    // can succeed.
    InjectedWriteFault refused(WriteStep::createTemp, 1, EACCES);
    EXPECT_TRUE(replaceFileContent(p.string(), "new", 0644).ok());
  }
  EXPECT_EQ(readAll(p), "new");
  // The folder refuses the temporary and then the disk fills: the file was
  // truncated by then, and the failure says so.
  InjectedWriteFault refused(WriteStep::createTemp, 1, EPERM);
  // Both faults are armed at once because a single call has to meet them in turn: EPERM for the
  // temporary, then ENOSPC in the direct write.
  InjectedWriteFault full(WriteStep::write, 1, ENOSPC);
  const auto r = replaceFileContent(p.string(), "newer", 0644);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().touched);
  // The text names p and not a ".tmp" path, which shows that the direct write was the one that
  // failed.
  EXPECT_EQ(r.error().error.text(), "write " + p.string() + ": No space left on device");
}

TEST(ReplaceFileContentAt, WritesRelativeToTheOpenFolderAndNeverThroughALink) {
  testutil::TempDir dir;
  const fs::path real = dir / "real";
  fs::create_directory(real);
  writeAll(real / "a.txt", "old");
  writeAll(dir / "target.txt", "target");
  fs::create_symlink(dir / "target.txt", real / "link.txt");
  UniqueFd folder(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  // The folder moves after it was opened: the write follows the descriptor.
  fs::rename(real, dir / "moved");
  fs::create_directory(real);
  // This path now leads into the new, empty folder. It is passed for error texts alone, so nothing
  // may appear there.
  const std::string shown = (real / "a.txt").string();
  ASSERT_TRUE(replaceFileContentAt(folder.get(), "a.txt", shown, "new", 0640).ok());
  EXPECT_EQ(readAll(dir / "moved" / "a.txt"), "new");
  // 0640 differs from the 0600 the temporary starts with, so this passes only if the asked mode
  // was applied.
  EXPECT_EQ(fs::status(dir / "moved" / "a.txt").permissions(), fs::perms(0640));
  EXPECT_TRUE(names(real).empty());
  // The rename replaces a link rather than writing where it leads.
  ASSERT_TRUE(replaceFileContentAt(folder.get(), "link.txt", shown, "plain", 0644).ok());
  EXPECT_FALSE(fs::is_symlink(dir / "moved" / "link.txt"));
  EXPECT_EQ(readAll(dir / "target.txt"), "target");
  // Nor does the direct write, where the folder refuses the temporary file.
  fs::create_symlink(dir / "target.txt", dir / "moved" / "link2.txt");
  InjectedWriteFault refused(WriteStep::createTemp, 1, EACCES);
  const auto r = replaceFileContentAt(folder.get(), "link2.txt", "/shown/link2.txt", "x", 0644);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error.code, ELOOP);
  // The path in the text is the one passed in, although the file was opened as "link2.txt"
  // relative to the descriptor. What follows it is the system's own wording.
  EXPECT_EQ(r.error().error.text().rfind("open /shown/link2.txt: ", 0), 0u);
  // O_NOFOLLOW made the open itself fail, so nothing had been truncated.
  EXPECT_FALSE(r.error().touched);
  EXPECT_EQ(readAll(dir / "target.txt"), "target");
  EXPECT_EQ(names(dir / "moved"), (std::vector<std::string>{"a.txt", "link.txt", "link2.txt"}));
}

TEST(ReplaceFileContent, RealFullVolumeKeepsTheOldFile) {
  testutil::SmallVolume volume(1 << 20);
  // A machine that cannot provide the volume says nothing about the code under test, so the test
  // is skipped rather than failed.
  if (!volume.ok()) GTEST_SKIP() << volume.skipReason();
  const fs::path p = volume.path() / "essay.txt";
  const std::string old(87 * 1024, 'o');
  writeAll(p, old);
  volume.fill(64 * 1024);
  const auto r = replaceFileContent(p.string(), std::string(300 * 1024, 'n'), 0644);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error.code, ENOSPC);
  EXPECT_FALSE(r.error().touched);
  EXPECT_EQ(readAll(p), old);
  // The old file and the filler are the whole listing: the temporary that ran out of room was
  // removed.
  EXPECT_EQ(names(volume.path()), (std::vector<std::string>{"essay.txt", "filler"}));
  volume.unfill();
  // The failed attempt must leave nothing behind that blocks a later one on the same path.
  EXPECT_TRUE(replaceFileContent(p.string(), "fits now", 0644).ok());
  EXPECT_EQ(readAll(p), "fits now");
}

TEST(EntryKind, FoldersAndRegularFiles) {
  testutil::TempDir dir;
  const std::string root = dir.path().string();
  writeAll(root + "/f", "x");
  fs::create_directory(root + "/d");
  fs::create_symlink(root + "/f", root + "/lf");
  fs::create_directory_symlink(root + "/d", root + "/ld");
  // A FIFO exists but is neither a folder nor a regular file. The helpers only stat it; opening
  // one could block.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool folder, folderNoFollow, file;
  } cases[] = {
      {"f", false, false, true},  {"lf", false, false, true},    {"d", true, true, false},
      {"ld", true, false, false}, {"pipe", false, false, false}, {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isFolder(root + "/" + c.name), c.folder);
    EXPECT_EQ(isFolderNoFollow(root + "/" + c.name), c.folderNoFollow);
    EXPECT_EQ(isRegularFile(root + "/" + c.name), c.file);
  }
  // stat fails on an empty path, so no special case is needed.
  EXPECT_FALSE(isFolder(""));
  EXPECT_FALSE(isRegularFile(""));
}

TEST(ProjectOrHome, FallsBackToHomeThenRoot) {
  testutil::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directories(root + "/home");
  fs::create_directories(root + "/project");
  writeAll(root + "/file", "x");
  // HOME points into the temporary folder, so the expected results do not depend on the real home.
  testutil::ScopedEnv home("HOME", root + "/home");
  EXPECT_EQ(projectOrHome(root + "/project"), root + "/project");
  EXPECT_EQ(projectOrHome(""), root + "/home");
  EXPECT_EQ(projectOrHome(root + "/gone"), root + "/home");
  // An existing entry that is not a folder falls back just as a missing one does.
  EXPECT_EQ(projectOrHome(root + "/file"), root + "/home");
  EXPECT_EQ(homeOrRoot(), root + "/home");
  // A home that is not a folder is no place to work or start a process in.
  testutil::ScopedEnv gone("HOME", root + "/gone");
  EXPECT_EQ(homeOrRoot(), "/");
  EXPECT_EQ(projectOrHome(""), "/");
  // A usable project is chosen before the home folder is looked at, so a bad HOME does no harm.
  EXPECT_EQ(projectOrHome(root + "/project"), root + "/project");
}

TEST(RealPathOf, ResolvesTheLinksOfTheExistingPartOnly) {
  testutil::TempDir dir;
  // The temporary folder may itself lie behind a link, as /tmp does on macOS. Resolving it first
  // keeps that link out of the expected strings.
  const std::string base = fs::canonical(dir.path()).string();
  fs::create_directories(base + "/real/sub");
  fs::create_directory_symlink(base + "/real", base + "/link");
  EXPECT_EQ(realPathOf(base + "/link/sub"), base + "/real/sub");
  // "/new/x.txt" does not exist and is set aside, "link" resolves to "real", and the rest is put
  // back as written.
  EXPECT_EQ(realPathOf(base + "/link/new/x.txt"), base + "/real/new/x.txt");
  EXPECT_EQ(realPathOf(base + "/missing/x"), base + "/missing/x");
  fs::create_symlink(base + "/nowhere", base + "/dangling");
  // The search stops at the dangling link, realpath cannot resolve it, and the input comes back
  // whole.
  EXPECT_EQ(realPathOf(base + "/dangling/x"), base + "/dangling/x");
}

TEST(OpenFolderNoFollow, StopsAtALinkAndMakesWhatIsMissing) {
  testutil::TempDir dir;
  // The walk stops at the first link it meets, so base must contain none or every case would end
  // there.
  const std::string base = fs::canonical(dir.path()).string();
  fs::create_directories(base + "/a/b");
  writeAll(base + "/a/b/mark", "m");
  fs::create_directory_symlink(base + "/a", base + "/via");
  writeAll(base + "/file", "f");

  FolderOpen reached = openFolderNoFollow(base + "/a/b", false, 0755);
  ASSERT_TRUE(reached.dir.valid());
  struct stat st {};
  // Finding "mark" through the descriptor proves that it is folder b and not one of its parents.
  EXPECT_EQ(::fstatat(reached.dir.get(), "mark", &st, 0), 0);

  for (const bool create : {false, true}) {
    const FolderOpen linked = openFolderNoFollow(base + "/via/b/c", create, 0755);
    EXPECT_FALSE(linked.dir.valid());
    EXPECT_EQ(linked.link, base + "/via");
    // Had "via" been followed with create set, c would now exist inside the real folder.
    EXPECT_FALSE(fs::exists(base + "/a/b/c"));
  }

  const FolderOpen missing = openFolderNoFollow(base + "/a/x/y", false, 0755);
  EXPECT_TRUE(missing.missing());
  // This umask would cut 0755 down to 0700, so the check below holds only if the mode is set again
  // after mkdirat. The umask belongs to the whole process and is put back before the checks.
  const mode_t old = ::umask(077);
  const FolderOpen made = openFolderNoFollow(base + "/a/x/y", true, 0755);
  ::umask(old);
  EXPECT_TRUE(made.dir.valid());
  for (const char* p : {"/a/x", "/a/x/y"}) {
    EXPECT_EQ(fs::status(base + p).permissions(), fs::perms(0755)) << p;
  }

  const FolderOpen blocked = openFolderNoFollow(base + "/file/x", true, 0755);
  ASSERT_TRUE(blocked.error);
  EXPECT_EQ(blocked.error->code, ENOTDIR);
  // The error names the component where the walk stopped, not the full path asked for; "x" was not
  // reached.
  EXPECT_EQ(blocked.error->path, base + "/file");
}

}  // namespace
}  // namespace lumivar
