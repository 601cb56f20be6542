#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AcquireLock, RefusesALinkOrAFifoAndSaysWhy) {
  testutil::TempDir dir;
  const fs::path victim = dir / "victim";
  testutil::writeAll(victim, "precious\n");
  const fs::path link = dir / "link.lock";
  fs::create_symlink(victim, link);
  // A link to a missing file is not followed to create it either.
  const fs::path dangling = dir / "dangling.lock";
  fs::create_symlink(dir / "created-through-link", dangling);
  const fs::path fifo = dir / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder.lock";
  fs::create_directory(folder);

  const struct {
    fs::path path;
    std::string reason;
  } cases[] = {
      {link, "it is a symbolic link"},
      {dangling, "it is a symbolic link"},
      {fifo, "it is not a regular file"},
      {folder, "it is not a regular file"},
      {dir / "missing" / "x.lock", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto lock = acquireLock(c.path.string(), 0ms, background());
    ASSERT_FALSE(lock.ok()) << c.path;
    EXPECT_EQ(lock.error().kind, LockRefusal::unusable) << c.path;
    EXPECT_EQ(lock.error().reason, c.reason) << c.path;
  }
  EXPECT_EQ(testutil::readAll(victim), "precious\n");
  EXPECT_FALSE(fs::exists(dir / "created-through-link"));

  const fs::path plain = dir / "plain.lock";
  auto lock = acquireLock(plain.string(), 0ms, background());
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(testutil::readAll(plain), std::to_string(::getpid()));
  // Held (by this process, through another open file): a plain refusal.
  auto again = acquireLock(plain.string(), 0ms, background());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, LockRefusal::held);
}

TEST(PrepareDataDirectory, MissingParentsArePrivateWhateverTheUmask) {
  testutil::TempDir dir;
  const fs::path data = dir / "a" / "b" / "data";
  testutil::ScopedEnv env("LUMIVAR_DATA_DIR", data.string());
  // A zero umask removes no bits, so a parent created with wider permissions than 0700 would show
  // in the checks below. The mask is process-wide, so the old one is put back at once.
  const mode_t old = ::umask(0);
  const std::string made = prepareDataDirectory();
  ::umask(old);
  // The call above started the log inside this directory; it is stopped before the directory goes
  // away.
  stopLog();
  EXPECT_EQ(made, data.string());
  for (const fs::path& p : {dir / "a", dir / "a" / "b", data}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
}

}  // namespace
}  // namespace lumivar
