#include "search/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base/errors.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  WalkTest() : root_(fs::canonical(tmp_.path()).string()) {}

  void file(const std::string& rel, const std::string& bytes = "x") {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::vector<std::string> names(const WalkResult& r) {
    std::vector<std::string> out;
    for (const FoundFile& f : r.files) out.emplace_back(relative(root_, f.path));
    return out;
  }

  testutil::TempDir tmp_;
  std::string root_;
};

TEST_F(WalkTest, DepthFirstLastSortedFolderFirstFilesInListingOrder) {
  for (const char* p : {"b.txt", "a.txt", "a/x.txt", "a/z/deep.txt", "b/y.txt", "c/w.txt"}) file(p);
  const WalkResult r = walk(background(), root_);
  EXPECT_FALSE(r.limited);
  // The root's files first, then c, b, a (last-sorted first); a's own file
  // before its subfolder's.
  EXPECT_EQ(names(r), (std::vector<std::string>{"a.txt", "b.txt", "c/w.txt", "b/y.txt", "a/x.txt",
                                                "a/z/deep.txt"}));
  EXPECT_EQ(r.files[0].name, "a.txt");
  EXPECT_EQ(r.files[0].size, 1);
  EXPECT_EQ(r.files[0].path, root_ + "/a.txt");
}

TEST_F(WalkTest, SkippedFoldersOnlyWhenAsked) {
  for (const char* d : {".git", "node_modules", "__pycache__", ".venv", "venv", ".Trash",
                        ".Spotlight-V100", ".fseventsd", ".DocumentRevisions-V100"}) {
    file(std::string(d) + "/f");
  }
  file("keep/f");
  file(".hidden/f");
  EXPECT_EQ(names(walk(background(), root_)), (std::vector<std::string>{"keep/f", ".hidden/f"}));
  EXPECT_EQ(walk(background(), root_, {.includeSkipped = true}).files.size(), 11u);
}

TEST_F(WalkTest, LinksPipesAndSocketsAreNotListedOrFollowed) {
  file("real/f.txt");
  fs::create_directory_symlink(root_ + "/real", root_ + "/linkdir");
  fs::create_symlink(root_ + "/real/f.txt", root_ + "/link.txt");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(names(walk(background(), root_)), (std::vector<std::string>{"real/f.txt"}));
}

TEST_F(WalkTest, HomeLibraryOnlyWhenAsked) {
  testutil::ScopedEnv home("HOME", root_);
  file("Library/Caches/c.txt");
  file("Docs/Library/d.txt");  // not directly in home: always walked
  const auto without = names(walk(background(), root_));
  const auto with = names(walk(background(), root_, {.includeLibrary = true}));
  EXPECT_EQ(without, (std::vector<std::string>{"Docs/Library/d.txt"}));
  EXPECT_EQ(with.size(), 2u);
}

TEST_F(WalkTest, EntryLimitStopsBeforeTheNextFolder) {
  for (int i = 0; i < 5; ++i) file("d" + std::to_string(i) + "/f");
  WalkLimits limits;
  limits.maxEntries = 3;
  // The root's five entries go past the bound; no folder is listed after.
  const WalkResult r = walk(background(), root_, {.limits = limits});
  EXPECT_TRUE(r.limited);
  EXPECT_TRUE(r.files.empty());
  limits.maxEntries = 6;  // root (5) + d4 (1) is not beyond; + d3 is
  EXPECT_EQ(names(walk(background(), root_, {.limits = limits})),
            (std::vector<std::string>{"d4/f", "d3/f"}));
  limits = {};
  limits.maxTime = std::chrono::seconds(0);
  EXPECT_TRUE(walk(background(), root_, {.limits = limits}).limited);
}

TEST_F(WalkTest, FilterAndDetails) {
  file("a.txt", "abc");
  file("b.md", "x");
  file("sub/c.txt", "xy");
  const WalkResult bare = walk(background(), root_, {.details = false});
  ASSERT_EQ(bare.files.size(), 3u);
  EXPECT_FALSE(bare.files[0].known);
  std::vector<std::string> seen;
  const WalkResult kept = walk(background(), root_, {}, [&](std::string_view p) {
    seen.emplace_back(relative(root_, p));
    return p.ends_with(".txt");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.md", "sub/c.txt"}));
  ASSERT_EQ(names(kept), (std::vector<std::string>{"a.txt", "sub/c.txt"}));
  EXPECT_TRUE(kept.files[1].known);
  EXPECT_EQ(kept.files[1].size, 2);
  EXPECT_GT(kept.files[1].modified.tv_sec, 0);
}

TEST_F(WalkTest, CancelledContextRaises) {
  file("a/f");
  const ContextPtr ctx = withCancel(background());
  ctx->cancel();
  EXPECT_THROW(walk(ctx, root_), Cancelled);
}

TEST_F(WalkTest, UnlistableFolderPassedOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  file("locked/f");
  file("open/g");
  fs::permissions(root_ + "/locked", fs::perms::none);
  const auto got = names(walk(background(), root_));
  fs::permissions(root_ + "/locked", fs::perms::owner_all);
  EXPECT_EQ(got, (std::vector<std::string>{"open/g"}));
}

// A tree whose listing order differs from the letter-case-blind order the
// threads take folders in, with empty folders and files at every level.
void makeTree(const std::string& root, unsigned seed) {
  const char* const names[] = {"a", "B", "c-d", "C", "e.x", "_f", "Zz", "z"};
  std::mt19937 rng(seed);
  std::vector<std::string> dirs{root};
  for (size_t i = 0; i < dirs.size() && dirs.size() < 120; ++i) {
    const int subs = static_cast<int>(rng() % 4);
    for (int k = 0; k < subs; ++k) {
      const std::string d = dirs[i] + "/" + names[rng() % 8] + std::to_string(k);
      fs::create_directories(d);
      dirs.push_back(d);
    }
  }
  // A big folder: its files are shared out among the threads.
  fs::create_directories(dirs[1] + "/big");
  for (int k = 0; k < 100; ++k) std::ofstream(dirs[1] + "/big/" + names[k % 8] + std::to_string(k));
  for (const std::string& d : dirs) {
    const int n = static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k)
      std::ofstream(d + "/" + names[rng() % 8] + ".t" + std::to_string(k));
  }
}

TEST_F(WalkTest, ThreadsGiveTheOneThreadResultAtEveryEntryBound) {
  makeTree(root_, 7);
  auto keepAll = [](unsigned, int, FoundFile&) { return true; };
  const WalkResult whole = walk(background(), root_, {.threads = 1}, keepAll);
  ASSERT_GT(whole.files.size(), 100u);
  for (unsigned threads : {2u, 4u}) {
    EXPECT_EQ(names(walk(background(), root_, {.threads = threads}, keepAll)), names(whole));
  }
  // Near the bound the one-thread walk stops at a point the threads cannot
  // see by themselves.
  for (size_t bound : {0, 1, 5, 40, 150, 300, 1000}) {
    WalkLimits limits;
    limits.maxEntries = bound;
    const WalkResult one = walk(background(), root_, {.limits = limits, .threads = 1}, keepAll);
    const WalkResult two = walk(background(), root_, {.limits = limits, .threads = 2}, keepAll);
    EXPECT_EQ(names(two), names(one)) << bound;
    EXPECT_EQ(two.limited, one.limited) << bound;
  }
}

TEST_F(WalkTest, VisitSeesTheOpenFolderAndItsFailureEndsTheWalk) {
  makeTree(root_, 11);
  std::atomic<int> seen{0};
  const WalkResult r =
      walk(background(), root_, {.threads = 2}, [&](unsigned worker, int dirfd, FoundFile& f) {
        EXPECT_LT(worker, 2u);
        ++seen;
        f.value = f.path.size();
        return statFound(dirfd, f) && f.name.find('B') == std::string::npos;
      });
  EXPECT_GT(seen.load(), static_cast<int>(r.files.size()));
  for (const FoundFile& f : r.files) {
    EXPECT_EQ(f.name.find('B'), std::string::npos) << f.path;
    EXPECT_TRUE(f.known);
    EXPECT_EQ(f.value, f.path.size());
  }
  int calls = 0;
  std::mutex mu;
  EXPECT_THROW(walk(background(), root_, {.threads = 2},
                    [&](unsigned, int, FoundFile&) -> bool {
                      const std::lock_guard lock(mu);
                      if (++calls == 3) throw ToolError("x", "stop");
                      return true;
                    }),
               ToolError);
}

TEST(Relative, Table) {
  struct Case {
    const char *base, *path, *want;
  } cases[] = {
      {"/a/b", "/a/b/c/d.txt", "c/d.txt"},
      {"/a/b/", "/a/b/c.txt", "c.txt"},
      {"/", "/etc/hosts", "etc/hosts"},
      {"/a/b", "/a/b", "b"},
      {"/a/b/c", "/x/y", "y"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relative(c.base, c.path), c.want) << c.base << " " << c.path;
}

TEST(SortNewestFirst, TiesKeepOrder) {
  std::vector<FoundFile> f = {{"1", "", 0, {5, 0}},
                              {"2", "", 0, {7, 1}},
                              {"3", "", 0, {5, 0}},
                              {"4", "", 0, {7, 2}},
                              {"5", "", 0, {5, 0}}};
  sortNewestFirst(f);
  std::string order;
  for (const auto& x : f) order += x.path;
  EXPECT_EQ(order, "42135");
}

}  // namespace
}  // namespace lumivar
