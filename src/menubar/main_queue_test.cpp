#include "menubar/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace lumivar {
namespace {

TEST(MainQueue, WorkWaitsForTheWakeUpAndRunsInOrder) {
  MainQueue q;
  std::vector<std::string> ran;
  q.post([&] { ran.push_back("before the target"); });
  EXPECT_TRUE(ran.empty()) << "nothing runs before a drain";

  int wakes = 0;
  q.setWake([&] { ++wakes; });
  q.post([&] {
    ran.push_back("first");
    // Posted while draining: waits for the next drain, which it asks for.
    q.post([&] { ran.push_back("during the drain"); });
  });
  q.post([&] { ran.push_back("second"); });
  EXPECT_EQ(wakes, 2);
  q.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"before the target", "first", "second"}));
  EXPECT_EQ(wakes, 3);
  q.drain();
  EXPECT_EQ(ran.back(), "during the drain");
  q.drain();
  EXPECT_EQ(ran.size(), 4u) << "each function runs once";
}

// Through the main-thread seam: what each thread posts keeps its order, and
// a post never waits for the main thread.
TEST(MainQueue, RunnerKeepsEachThreadsOrder) {
  MainQueue q;
  std::atomic<bool> stop{false};
  std::thread main([&] {
    while (!stop) {
      q.drain();
      std::this_thread::yield();
    }
    q.drain();
  });
  setMainThreadRunner(q.runner());
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);  // written on the main thread only
  {
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          ASSERT_TRUE(postToMain([&seen, t, i] { seen[t].push_back(i); }));
      });
    }
    for (auto& p : posters) p.join();
  }
  EXPECT_TRUE(onMainSync(background(), [] {})) << "runs after everything posted before it";
  setMainThreadRunner(nullptr);
  stop = true;
  main.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

}  // namespace
}  // namespace lumivar
