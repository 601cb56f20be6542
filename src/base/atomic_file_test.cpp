#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

using testutil::names;
using testutil::readAll;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesContentAndModeLeavingNoTemporary) {
  testutil::TempDir dir;
  fs::path p = dir / "settings.json";
  EXPECT_TRUE(writeFileAtomic(p, "old content", 0600).ok());
  EXPECT_EQ(readAll(p), "old content");
  EXPECT_EQ(modeOf(p), 0600u);
  // The mode is set as given, whatever the umask.
  EXPECT_TRUE(writeFileAtomic(p, "new", 0666).ok());
  EXPECT_EQ(readAll(p), "new");
  EXPECT_EQ(modeOf(p), 0666u);
  EXPECT_TRUE(writeFileAtomic(p, "", 0644).ok());
  EXPECT_EQ(readAll(p), "");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomic, FailuresLeaveNothingBehind) {
  testutil::TempDir dir;
  // A folder that does not exist: nothing is created.
  auto r = writeFileAtomic(dir / "missing" / "f.json", "x", 0600);
  ASSERT_FALSE(r.ok());
  std::string err = r.error().text();
  EXPECT_NE(err.find("open "), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_TRUE(names(dir.path()).empty());

  // The rename fails when a non-empty folder holds the name; the temporary
  // file written beside it is removed and the folder is untouched.
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken" / "inner") << "keep";
  r = writeFileAtomic(dir / "taken", "x", 0600);
  ASSERT_FALSE(r.ok());
  err = r.error().text();
  EXPECT_NE(err.find("rename "), std::string::npos) << err;
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(readAll(dir / "taken" / "inner"), "keep");
}

TEST(WriteFileExclusive, WritesANewFileButNeverReplacesOne) {
  testutil::TempDir dir;
  const fs::path p = dir / "1.bin";
  ASSERT_TRUE(writeFileExclusive(p, "first", 0600).ok());
  EXPECT_EQ(readAll(p), "first");
  EXPECT_EQ(modeOf(p), 0600u);
  // A taken name, by a file or by a link to one: the old content stays, the
  // link's target too, and no temporary file is left.
  fs::create_symlink(dir / "target", dir / "link.bin");
  for (const char* name : {"1.bin", "link.bin"}) {
    SCOPED_TRACE(name);
    const auto r = writeFileExclusive(dir / name, "second", 0600);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, EEXIST);
  }
  EXPECT_EQ(readAll(p), "first");
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"1.bin", "link.bin"}));
}

// A writer killed at any moment leaves either the old or the new complete
// content at the path, never a mixture or a short file.
TEST(WriteFileAtomic, KilledWriterNeverLeavesAPartialFile) {
  testutil::TempDir dir;
  fs::path p = dir / "data";
  const std::string a(4 << 20, 'a');
  const std::string b((4 << 20) + 1, 'b');
  ASSERT_TRUE(writeFileAtomic(p, a, 0600).ok());
  auto whole = [&](const std::string& s) { return s == a || s == b; };

  int killedMidWrite = 0;
  for (int round = 0; round < 40 && killedMidWrite < 3; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (!writeFileAtomic(p, i % 2 ? a : b, 0600).ok()) ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7 * 3));
    EXPECT_TRUE(whole(readAll(p))) << "while writing, round " << round;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed early";
    EXPECT_TRUE(whole(readAll(p))) << "after kill, round " << round;
    // A temporary file left behind shows that the kill landed mid-write.
    for (const std::string& n : names(dir.path())) {
      if (n == "data") continue;
      EXPECT_TRUE(n.starts_with(".lumivar-") && n.ends_with(".tmp")) << n;
      fs::remove(dir / n);
      ++killedMidWrite;
    }
  }
  EXPECT_GE(killedMidWrite, 1) << "no kill landed during a write";
}

}  // namespace
}  // namespace lumivar
