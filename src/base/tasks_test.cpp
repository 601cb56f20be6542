#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "testing/lock_util.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;

// Counts the threads that have ended: the destructor of a thread-local runs
// when its thread exits.
std::atomic<int> threadsEnded{0};
struct EndCounter {
  bool armed = false;
  ~EndCounter() {
    if (armed) ++threadsEnded;
  }
};
thread_local EndCounter endCounter;

// Runs in a task: arms the counter of its thread and reports the thread.
std::thread::id markThread() {
  endCounter.armed = true;
  return std::this_thread::get_id();
}

Clock::time_point soon() { return Clock::now() + testutil::kHangLimit; }

TEST(TaskGroup, IdleThreadsTakeTheNextTasksAndEndWithWaitAll) {
  threadsEnded = 0;
  TaskGroup group(2);
  std::mutex mu;
  std::vector<std::thread::id> ran;
  auto task = [&] {
    const std::thread::id id = markThread();
    std::lock_guard<std::mutex> g(mu);
    ran.push_back(id);
  };
  for (int i = 0; i < 5; ++i) {
    group.spawn(task);
    ASSERT_TRUE(eventually([&] { return group.running() == 0; }));
  }
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(ran.size(), 5u);
    EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), 1u)
        << "tasks one after another should share one kept thread";
  }
  EXPECT_EQ(threadsEnded, 0);
  ASSERT_TRUE(group.waitAll(soon()));
  EXPECT_EQ(threadsEnded, 1) << "waitAll leaves no thread behind";

  // After waitAll the group goes on as before.
  group.spawn(task);
  ASSERT_TRUE(group.waitAll(soon()));
  EXPECT_EQ(threadsEnded, 2);
}

TEST(TaskGroup, KeepsNoMoreThanAskedAndIdleThreadsEndAfterTheirTime) {
  threadsEnded = 0;
  TaskGroup group(1, 100ms);
  // Three tasks at once need three threads; only one stays.
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    group.spawn([&] {
      markThread();
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  release = true;
  ASSERT_TRUE(eventually([&] { return threadsEnded == 2; }));
  // The kept one ends on its own after 100 ms of waiting.
  ASSERT_TRUE(eventually([&] { return threadsEnded == 3; }));
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, WithoutKeepingEveryTaskHasItsOwnThread) {
  threadsEnded = 0;
  TaskGroup group;
  for (int i = 0; i < 3; ++i) {
    group.spawn([] { markThread(); });
    ASSERT_TRUE(eventually([&] { return threadsEnded == i + 1; }));
  }
  EXPECT_TRUE(group.waitAll(soon()));
}

TEST(TaskGroup, DestroyingTheGroupEndsIdleThreadsAndWaitsForRunningOnes) {
  threadsEnded = 0;
  std::atomic<bool> finished{false};
  {
    testutil::HangGuard guard("destroying a group with a thread kept idle for an hour");
    TaskGroup group(4, 1h);
    std::atomic<bool> slowStarted{false};
    group.spawn([&] {
      markThread();
      slowStarted = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return slowStarted.load(); }));
    group.spawn([] { markThread(); });
    // The quick task's thread now waits idle; the slow one still runs.
    ASSERT_TRUE(eventually([&] { return group.running() == 1; }));
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(threadsEnded, 2);
}

TEST(TaskGroup, ManySpawnersEveryTaskRunsOnce) {
  TaskGroup group(3);
  std::atomic<int> runs{0};
  std::vector<std::thread> spawners;
  for (int s = 0; s < 4; ++s) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        group.spawn([&] {
          markThread();
          ++runs;
        });
      }
    });
  }
  for (auto& t : spawners) t.join();
  ASSERT_TRUE(group.waitAll(soon()));
  EXPECT_EQ(runs, 800);
  EXPECT_EQ(group.running(), 0u);
}

}  // namespace
}  // namespace lumivar
