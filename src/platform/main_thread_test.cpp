/*
 * Tests the posting and the waiting call against a real second thread that plays the main thread.
 * Each test installs a runner that forwards to that thread's queue, and a scope guard removes the
 * runner at the end. The cases cover no runner, a runner that refuses, the order of posts before a
 * waiting call, and a wait ended by its context.
 */
#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "testing/lock_util.h"

namespace lumivar {
namespace {

// A stand-in for the menu bar's queue: one thread that runs what is queued.
class FakeMainThread {
 public:
  FakeMainThread() : thread_([this] { loop(); }) {}
  ~FakeMainThread() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool queue(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (paused_) return true;  // accepted, never run
    work_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
  }
  void pause() {
    std::lock_guard<std::mutex> g(mu_);
    paused_ = true;
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    // stop_ is checked before the queue, so functions still queued when the destructor sets it are
    // dropped, not run.
    while (!stop_) {
      if (work_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto fn = std::move(work_.front());
      work_.pop_front();
      // fn runs without the lock so that other threads can queue more meanwhile; the ordering test
      // posts 20 functions while the first one blocks here.
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  bool paused_ = false;
  // Declared last so that the mutex, queue and flags exist before the constructor starts loop() on
  // the new thread.
  std::thread thread_;
};

TEST(MainThread, RunsHereWithoutARunnerAndThereWithOne) {
  std::thread::id ranOn;
  EXPECT_TRUE(onMainSync(background(), [&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  ScopeExit noRunner([] { setMainThreadRunner(nullptr); });
  FakeMainThread main;
  setMainThreadRunner([&main](std::function<void()> fn) { return main.queue(std::move(fn)); });
  EXPECT_TRUE(onMainSync(background(), [&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, main.id()) << "ran on the main thread, and the caller waited for it";

  setMainThreadRunner([](std::function<void()>) { return false; });
  bool ran = false;
  EXPECT_FALSE(onMainSync(background(), [&] { ran = true; })) << "could not be queued";
  EXPECT_FALSE(ran);
}

TEST(MainThread, PostReturnsAtOnceAndRunsInOrderBeforeALaterSyncCall) {
  bool ran = false;
  EXPECT_FALSE(postToMain([&] { ran = true; })) << "no main thread to run it";
  EXPECT_FALSE(ran);

  ScopeExit noRunner([] { setMainThreadRunner(nullptr); });
  FakeMainThread main;
  setMainThreadRunner([&main](std::function<void()> fn) { return main.queue(std::move(fn)); });
  // The first function holds the main thread until the test thread has
  // posted everything; a post that waited would leave it held until the
  // watchdog lets it go unreleased.
  testutil::Watchdog watchdog(std::chrono::seconds(30));
  Signal release;
  bool released = false;
  std::vector<int> order;  // written on the main thread only
  ASSERT_TRUE(postToMain([&] {
    released = release.wait(watchdog.ctx());
    order.push_back(0);
  }));
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(postToMain([&order, i] { order.push_back(i); }));
  release.fire();
  // Queued behind the 21 posts, so a true result means they have all run and order can be read
  // here without a lock.
  EXPECT_TRUE(onMainSync(background(), [&] { order.push_back(99); }));
  EXPECT_TRUE(released) << "every post returned while the main thread was busy";
  std::vector<int> want;
  for (int i = 0; i <= 20; ++i) want.push_back(i);
  want.push_back(99);
  EXPECT_EQ(order, want);
}

TEST(MainThread, GivesUpWhenTheContextEnds) {
  ScopeExit noRunner([] { setMainThreadRunner(nullptr); });
  FakeMainThread main;
  main.pause();
  setMainThreadRunner([&main](std::function<void()> fn) { return main.queue(std::move(fn)); });
  // The paused queue accepts the function but drops it, so the false comes from the wait: the
  // context ends after 50 ms, well before the 10 s limit.
  auto ctx = withTimeout(background(), std::chrono::milliseconds(50));
  EXPECT_FALSE(onMainSync(ctx, [] {}));
}

}  // namespace
}  // namespace lumivar
