/*
 * Follows temporary files and folders through their owners' lives and looks at the disk after each
 * scope ends. Blocks in braces set the moment of destruction, while path is declared outside them
 * so that it can still be checked afterwards. Both tests end with a creation in a missing folder,
 * which must come back as an error value.
 */
#include "base/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(TempFile, RemovedOnEveryPathUnlessKept) {
  testutil::TempDir dir;
  std::string path;
  {
    auto f = TempFile::create(dir.path().string(), ".lumivar-", ".tmp");
    ASSERT_TRUE(f.ok()) << f.error().text();
    path = f->path();
    EXPECT_TRUE(path.starts_with(dir.path().string() + "/.lumivar-")) << path;
    EXPECT_TRUE(path.ends_with(".tmp")) << path;
    // Folder, slash, prefix and suffix plus 16 leaves room for exactly the random digits.
    EXPECT_EQ(path.size(), (dir.path().string() + "/.lumivar-.tmp").size() + 16);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(f->write("abc").ok());
  }
  EXPECT_FALSE(fs::exists(path));  // dropped while open

  {
    auto f = TempFile::create(dir.path().string(), "a-", "");
    ASSERT_TRUE(f.ok());
    path = f->path();
    EXPECT_TRUE(f->close().ok());
    // Moved into another owner and then replaced: still removed once.
    TempFile moved = std::move(*f);
    EXPECT_EQ(moved.path(), path);
    // The moved-from owner must hold no path, or its destructor would unlink the same name a
    // second time.
    EXPECT_TRUE(f->path().empty());
    // Assignment removes the file the target holds before taking over the empty path, so the file
    // is gone before the scope ends.
    moved = TempFile();
    EXPECT_FALSE(fs::exists(path));
  }

  {
    auto f = TempFile::create(dir.path().string(), "kept-", ".sh");
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write("echo hi\n").ok());
    // keep empties the owner's path, so the destructor at the end of this block has nothing to
    // unlink.
    path = f->keep();
  }
  EXPECT_TRUE(fs::exists(path));
  {
    TempFile adopted(path);  // a path made elsewhere
  }
  EXPECT_FALSE(fs::exists(path));
  { TempFile never((dir / "never-made").string()); }  // a missing file is fine
  // An empty folder shows that none of the blocks above left a file behind.
  EXPECT_EQ(entries(dir.path()), 0u);

  auto bad = TempFile::create((dir / "missing").string(), "x-", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ENOENT);
  // The name's random part cannot be known here, so only the text up to the prefix is compared.
  EXPECT_TRUE(bad.error().text().starts_with("open " + (dir / "missing").string() + "/x-"));
}

TEST(TempDir, RemovedWithItsContents) {
  testutil::TempDir dir;
  std::string path;
  {
    auto d = TempDir::create(dir.path().string(), "lumivar-image-");
    ASSERT_TRUE(d.ok()) << d.error().text();
    path = d->path();
    fs::create_directory(path + "/sub");
    TempFile(path + "/sub/file").keep();
    // Destroyed before d, the optional's folder goes with its contents; d then has an empty path
    // and removes nothing.
    std::optional<TempDir> moved(std::move(*d));
    EXPECT_TRUE(d->path().empty());
    EXPECT_TRUE(fs::is_directory(path + "/sub"));
  }
  EXPECT_FALSE(fs::exists(path));
  auto bad = TempDir::create((dir / "missing").string(), "p-");
  ASSERT_FALSE(bad.ok());
  // The C library may have filled in the X's of the template it reports.
  const std::string text = bad.error().text();
  EXPECT_TRUE(text.starts_with("mkdtemp " + (dir / "missing").string() + "/p-")) << text;
  EXPECT_TRUE(text.ends_with(": No such file or directory")) << text;
}

}  // namespace
}  // namespace lumivar
