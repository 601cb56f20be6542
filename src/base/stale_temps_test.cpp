/*
 * Checks the sweep for leftover temporary files in two parts: the name filter alone, then removal
 * in real scratch directories. The removal tests plant entries that must survive for different
 * reasons, such as name, file type, age or being held by a live TempFile, and compare the returned
 * count with what is left on disk.
 */
#include "base/stale_temps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/temp_file.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

using testutil::names;
using testutil::writeAll;

TEST(StaleTemporaries, OnlyTheHelpersOwnNames) {
  const struct {
    const char* name;
    bool ours;
  } cases[] = {
      {".lumivar-0123456789abcdef.tmp", true},
      {".lumivar-0123456789ABCDEF.tmp", false},  // randomHex writes lower case
      {".lumivar-0123456789abcde.tmp", false},
      {".lumivar-0123456789abcdef0.tmp", false},
      {".lumivar-0123456789abcdeg.tmp", false},
      {"lumivar-0123456789abcdef.tmp", false},
      {".lumivar-0123456789abcdef.tmp~", false},
      {".lumivar-0123456789abcdef.sh", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHelperTempName(c.name), c.ours) << c.name;
}

TEST(StaleTemporaries, RemovesOnlyFilesWrittenBeforeTheGivenTime) {
  testutil::TempDir dir;
  const std::string stale = ".lumivar-00000000000000aa.tmp",
                    fresh = ".lumivar-00000000000000bb.tmp";
  writeAll(dir / stale, "x");
  writeAll(dir / "notes.txt", "keep");
  writeAll(dir / ".lumivar-00000000000000cc.tmp.txt", "keep");
  // A directory and a symlink under matching names, both backdated below, so only their file type
  // can spare them.
  fs::create_directory(dir / ".lumivar-00000000000000dd.tmp");
  fs::create_symlink(dir / "notes.txt", dir / ".lumivar-00000000000000ee.tmp");
  // Backdate everything so far; what comes after the cut stays.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // Access and modification time both become 1000 seconds after the epoch. AT_SYMLINK_NOFOLLOW
    // dates the link itself, not notes.txt behind it.
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, e.path().c_str(), old, AT_SYMLINK_NOFOLLOW);
  }
  // The cut by the file system's own clock, which may lag the system clock
  // by a tick: a file written after it is never older.
  testutil::TempDir probeDir;
  writeAll(probeDir / "probe", "");
  struct stat probe {};
  ASSERT_EQ(::stat((probeDir / "probe").c_str(), &probe), 0);
  // st_mtime drops the fraction of a second: a probe written at 50.7 gives a cut of 50.0, so
  // fresh, written afterwards, is not before it.
  const auto cut = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(probe.st_mtime)));
  writeAll(dir / fresh, "being written");
  EXPECT_EQ(removeStaleTemporaries(dir.path().string(), cut), 1);
  EXPECT_EQ(names(dir.path()),
            (std::vector<std::string>{
                ".lumivar-00000000000000bb.tmp", ".lumivar-00000000000000cc.tmp.txt",
                ".lumivar-00000000000000dd.tmp", ".lumivar-00000000000000ee.tmp", "notes.txt"}));
  EXPECT_EQ(removeStaleTemporaries((dir / "missing").string(), cut), 0);
}

TEST(StaleTemporaries, NeverATemporaryFileOfThisProcess) {
  testutil::TempDir dir;
  Expected<TempFile> mine = TempFile::create(dir.path().string(), ".lumivar-", ".tmp");
  ASSERT_TRUE(mine.ok());
  // An hour ahead, so age would allow removal and only the entry among the live names protects the
  // file.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(removeStaleTemporaries(dir.path().string(), later), 0);
  EXPECT_TRUE(fs::exists(mine->path()));
  // Handed over and left behind, it counts like any other.
  const std::string left = mine->keep();
  // keep() took the name out of the live set without unlinking the file, so the same cut now
  // removes it.
  EXPECT_EQ(removeStaleTemporaries(dir.path().string(), later), 1);
  EXPECT_FALSE(fs::exists(left));
}

}  // namespace
}  // namespace lumivar
