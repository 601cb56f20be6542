#include "search/walk_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/fd.h"
#include "testing/temp_dir.h"

namespace lumivar::walk_detail {
namespace {

namespace fs = std::filesystem;

// Whichever listing the build chose: every entry once with its kind (or
// unknown, where the file system does not tell), across more entries than
// one read of the system's listing holds.
TEST(WalkListing, EveryEntryOnceWithItsKind) {
  testutil::TempDir tmp;
  const fs::path root = tmp.path();
  std::map<std::string, Kind> want;
  const std::string longName(120, 'n');
  for (int i = 0; i < 3000; ++i) {
    const std::string name = longName + std::to_string(i);
    std::ofstream(root / name) << "x";
    want[name] = Kind::file;
  }
  fs::create_directory(root / "sub");
  want["sub"] = Kind::dir;
  fs::create_symlink("sub", root / "link");
  want["link"] = Kind::link;
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  want["fifo"] = Kind::other;

  const UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  Listing listing;
  listing.add("stale", Kind::file);  // a listing replaces what was there
  std::vector<char> scratch;
  ASSERT_TRUE(listOpenFolder(dir.get(), listing, scratch));
  std::map<std::string, Kind> got;
  for (const Listing::Entry& e : listing.entries) {
    EXPECT_TRUE(got.emplace(std::string(listing.name(e)), e.kind).second) << listing.name(e);
  }
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, kind] : want) {
    const auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_TRUE(it->second == kind || it->second == Kind::unknown) << name;
  }
  // The folder's descriptor stays usable for the visits.
  struct stat st {};
  EXPECT_EQ(::fstatat(dir.get(), "sub", &st, AT_SYMLINK_NOFOLLOW), 0);

  const UniqueFd file(::open((root / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  EXPECT_FALSE(listOpenFolder(file.get(), listing, scratch));
}

}  // namespace
}  // namespace lumivar::walk_detail
