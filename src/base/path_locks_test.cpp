/*
 * Tests the keys, sharing, cancellation and ordering of the path locks. Where a test needs another
 * thread to be waiting, it polls users() until the waiter is counted, rather than sleeping for a
 * guessed time. entries() then shows whether abandoned and released locks have left the table. The
 * last test runs mixed single and multiple locks from six threads under a deadline.
 */
#include "base/path_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "testing/lock_util.h"

namespace lumivar {
namespace {

using testutil::eventually;
using testutil::Watchdog;

TEST(PathLocksTest, KeysAndSorting) {
  EXPECT_EQ(pathKey("/Users/a/Notes.txt"), "/users/a/notes.txt");
  EXPECT_EQ(pathKey("/Users//a/./Notes.txt/", false), "/Users/a/Notes.txt");
  EXPECT_EQ(pathKey("/users//a/./b/../Notes.TXT/"), "/users/a/notes.txt");
  EXPECT_EQ(pathKey("/Ä/Σ"), "/ä/σ");
  std::vector<std::string> paths = {"/b", "/A/x", "/a", "/C", "/a/"};
  sortByKey(paths);
  // "/a" and "/a/" have the same key and keep their input order. "/A/x" sorts as "/a/x", hence
  // before "/b".
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a/", "/A/x", "/b", "/C"}));
}

// Letter case is folded only where the volume ignores it.
PathLocks foldingLocks() {
  // Returned as a prvalue and built directly in the caller's variable, since PathLocks can be
  // neither copied nor moved.
  return PathLocks([](const std::string&) { return true; });
}

TEST(PathLocksTest, KeysFollowTheVolumesCaseRule) {
  const PathLocks exact([](const std::string&) { return false; });
  EXPECT_EQ(exact.keyOf("/Users//a/./Notes.txt"), "/Users/a/Notes.txt");
  EXPECT_EQ(foldingLocks().keyOf("/Users//a/./Notes.txt"), "/users/a/notes.txt");
  // The rule is asked about the cleaned path.
  std::string asked;
  const PathLocks probe([&](const std::string& p) {
    asked = p;
    return false;
  });
  (void)probe.keyOf("/a//b/../c/");
  EXPECT_EQ(asked, "/a/c");

  // On a case-sensitive volume two spellings are two files with two locks.
  PathLocks locks([](const std::string&) { return false; });
  auto upper = locks.Lock(background(), "/x/Case.txt");
  // With a shared key this would wait for the lock that this same thread holds.
  auto lower = locks.Lock(background(), "/x/case.txt");
  EXPECT_EQ(locks.entries(), 2u);
}

TEST(PathLocksTest, SpellingsOfOnePathShareALock) {
  PathLocks locks = foldingLocks();
  auto held = locks.Lock(background(), "/Users/a/Notes.txt");
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto other = locks.Lock(background(), "/users/a/./notes.txt");
    got = true;
  });
  // Two users are the holder and the thread's pending request. Only from then on does the check
  // that got is still false mean anything.
  eventually([&] { return locks.users("/USERS/A/NOTES.TXT") == 2; });
  EXPECT_FALSE(got);
  EXPECT_EQ(locks.entries(), 1u);
  // Has to come before the join, as the thread cannot finish until it gets the lock.
  held.release();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(locks.entries(), 0u);
}

TEST(PathLocksTest, EntriesGoAwayAfterReleaseAndCancellation) {
  PathLocks locks = foldingLocks();
  {
    auto a = locks.Lock(background(), "/x/a");
    auto b = locks.Lock(background(), "/x/b");
    EXPECT_EQ(locks.entries(), 2u);
    a();
    a();  // a second release does nothing
    EXPECT_EQ(locks.entries(), 1u);
    // The move leaves b empty, so the lock is released once, by moved, at the end of the block.
    auto moved = std::move(b);
    EXPECT_EQ(locks.entries(), 1u);
  }
  EXPECT_EQ(locks.entries(), 0u);

  auto held = locks.Lock(background(), "/x/a");
  auto ctx = withCancel(background());
  std::thread t([&] { EXPECT_THROW((void)locks.Lock(ctx, "/X/A"), Cancelled); });
  eventually([&] { return locks.users("/x/a") == 2; });
  ctx->cancel();
  t.join();
  // The cancelled waiter gave back its own count, and the holder's remains.
  EXPECT_EQ(locks.users("/x/a"), 1);
  held.release();
  EXPECT_EQ(locks.entries(), 0u);
}

TEST(PathLocksTest, LockAllTakesEachPathOnce) {
  PathLocks locks = foldingLocks();
  auto held = locks.LockAll(background(), {"/d/File.txt", "/d/file.txt", "/d//./file.txt", "/e"});
  // The first three spellings share the key "/d/file.txt"; "/e" is the second.
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(locks.users("/d/file.txt"), 1);
  EXPECT_EQ(locks.entries(), 2u);
  held.release();
  EXPECT_EQ(locks.entries(), 0u);
  EXPECT_EQ(locks.LockAll(background(), {}).size(), 0u);
}

TEST(PathLocksTest, LockAllCancelledOnItsThirdLockReleasesTheFirstTwo) {
  PathLocks locks;
  auto third = locks.Lock(background(), "/c");
  auto ctx = withCancel(background());
  // Given in reverse order, but taken as /a, /b, /c, so the call holds two locks when it gets
  // stuck on the third.
  std::thread t([&] { EXPECT_THROW((void)locks.LockAll(ctx, {"/c", "/b", "/a"}), Cancelled); });
  // The request for "/c" is counted only after "/a" and "/b" are locked, so the two checks that
  // follow need no waiting of their own.
  eventually([&] { return locks.users("/c") == 2; });
  EXPECT_EQ(locks.users("/a"), 1);
  EXPECT_EQ(locks.users("/b"), 1);
  ctx->cancel();
  t.join();
  // Only the "/c" held by third is left.
  EXPECT_EQ(locks.entries(), 1u);
  auto ended = withCancel(background());
  ended->cancel();
  // Free locks are granted even with an ended context.
  EXPECT_NO_THROW((void)locks.LockAll(ended, {"/a", "/b"}));
}

// Overlapping LockAll sets beside single-path locks from several threads
// never deadlock, and no path is ever held twice.
TEST(PathLocksTest, OverlappingSetsFromManyThreads) {
  PathLocks locks = foldingLocks();
  const std::vector<std::string> pool = {"/p/A", "/p/a", "/p/b", "/p/./c", "/p/D", "/p/e"};
  std::map<std::string, std::atomic<int>> holders;
  // All keys are inserted before the threads start. Later the threads only look up existing ones,
  // so the map needs no lock and the atomic counters are enough. "/p/A" and "/p/a" fall together,
  // which leaves five keys.
  for (const auto& p : pool) holders[pathKey(p)];
  std::atomic<bool> doubleHeld{false};
  auto hold = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> keys;
    for (const auto& p : paths) keys.push_back(pathKey(p));
    std::sort(keys.begin(), keys.end());
    // Without this, a path drawn twice by one thread would raise its counter to 2 and look like a
    // second holder.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& k : keys) {
      if (++holders.at(k) > 1) doubleHeld = true;
    }
    // Gives other threads a chance to run while the counters are raised, so a failure to exclude
    // them is more likely to show.
    std::this_thread::yield();
    for (const auto& k : keys) --holders.at(k);
  };
  // A deadlock shows as a Cancelled raised at this deadline.
  const Watchdog watchdog(std::chrono::seconds(120));
  const ContextPtr& ctx = watchdog.ctx();
  std::atomic<bool> deadlock{false};
  std::vector<std::thread> threads;
  for (int id = 0; id < 6; ++id) {
    threads.emplace_back([&, id] {
      // Seeded by the thread number, so the paths drawn are the same in each run; only the
      // interleaving varies.
      std::mt19937 rng(id);
      try {
        for (int round = 0; round < 300; ++round) {
          std::vector<std::string> paths;
          if (id % 2 == 0) {
            // A rewind: several files, in any order, duplicates included.
            for (int k = 0; k < 4; ++k) paths.push_back(pool[rng() % pool.size()]);
            auto held = locks.LockAll(ctx, paths);
            // Runs while held is alive, so the counters are lowered again before the locks are
            // released.
            hold(paths);
          } else {
            // A single-file edit.
            paths.push_back(pool[rng() % pool.size()]);
            auto held = locks.Lock(ctx, paths[0]);
            hold(paths);
          }
        }
      } catch (const Cancelled&) {
        deadlock = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(deadlock);
  EXPECT_FALSE(doubleHeld);
  // Every count was given back, also by requests that had to wait.
  EXPECT_EQ(locks.entries(), 0u);
}

}  // namespace
}  // namespace lumivar
