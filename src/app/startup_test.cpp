/*
 * Checks the start-up's file handling by its effects on a real temporary directory, not by return
 * values alone: what the lock refuses or records, and the permissions of newly made directories.
 */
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

TEST(AcquireLock, RefusesALinkOrAFifoAndLeavesThemAlone) {
  testutil::TempDir dir;
  const fs::path victim = dir / "victim";
  testutil::writeAll(victim, "precious\n");
  const fs::path link = dir / "link.lock";
  fs::create_symlink(victim, link);
  EXPECT_EQ(acquireLock(link.string(), 0ms, background()), nullptr);
  // Unchanged content shows that the lock neither truncated the link's target nor wrote its pid
  // there.
  EXPECT_EQ(testutil::readAll(victim), "precious\n");

  // A link to a missing file is not followed to create it either.
  const fs::path dangling = dir / "dangling.lock";
  fs::create_symlink(dir / "created-through-link", dangling);
  EXPECT_EQ(acquireLock(dangling.string(), 0ms, background()), nullptr);
  EXPECT_FALSE(fs::exists(dir / "created-through-link"));

  const fs::path fifo = dir / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(acquireLock(fifo.string(), 0ms, background()), nullptr);

  const fs::path plain = dir / "plain.lock";
  // A zero wait still makes one attempt, which is enough for a free lock.
  auto lock = acquireLock(plain.string(), 0ms, background());
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(testutil::readAll(plain), std::to_string(::getpid()));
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
