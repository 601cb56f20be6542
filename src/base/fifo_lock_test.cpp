#include "base/fifo_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/lock_util.h"

namespace lumivar {
namespace {

using testutil::eventually;
using testutil::isFree;
using testutil::Watchdog;

// Busy for a moment without giving up the processor; a sleep would be far
// too coarse to place one action inside another thread's wake-up.
void spin(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

TEST(FIFOLockTest, WaitersGetTheLockInArrivalOrder) {
  FIFOLock lock;
  ASSERT_TRUE(lock.Lock(background()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int id = 1; id <= 3; ++id) {
    threads.emplace_back([&, id] {
      ASSERT_TRUE(lock.Lock(background()));
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(id);
      }
      lock.Unlock();
    });
    eventually([&] { return lock.waiting() == static_cast<size_t>(id); });
  }
  lock.Unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(isFree(lock));
}

TEST(FIFOLockTest, CancelledWaiterLeavesTheQueue) {
  FIFOLock lock;
  ASSERT_TRUE(lock.Lock(background()));
  auto ctxA = withCancel(background());
  std::atomic<int> resultA{-1};
  std::atomic<bool> bHasIt{false};
  std::thread a([&] { resultA = lock.Lock(ctxA) ? 1 : 0; });
  eventually([&] { return lock.waiting() == 1; });
  std::thread b([&] {
    ASSERT_TRUE(lock.Lock(background()));
    bHasIt = true;
  });
  eventually([&] { return lock.waiting() == 2; });
  ctxA->cancel();
  a.join();
  EXPECT_EQ(resultA, 0);
  EXPECT_EQ(lock.waiting(), 1u);
  EXPECT_FALSE(bHasIt);
  lock.Unlock();  // goes to b, not to the departed a
  b.join();
  EXPECT_TRUE(bHasIt);
  EXPECT_FALSE(isFree(lock));
  lock.Unlock();
  EXPECT_TRUE(isFree(lock));
}

TEST(FIFOLockTest, TimeoutWhileWaitingAndUnlockOfAFreeLock) {
  FIFOLock lock;
  lock.Unlock();  // stays free
  EXPECT_TRUE(isFree(lock));
  ASSERT_TRUE(lock.Lock(background()));
  EXPECT_FALSE(lock.Lock(withTimeout(background(), std::chrono::milliseconds(20))));
  EXPECT_EQ(lock.waiting(), 0u);
  lock.Unlock();
  EXPECT_TRUE(isFree(lock));
}

// Cancelling a waiter at the moment the owner hands the lock over must
// neither lose the lock nor give it to two callers.
TEST(FIFOLockTest, CancellationRacingTheHandOver) {
  FIFOLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  auto enter = [&] {
    const int now = ++inside;
    int seen = maxInside.load();
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
    }
  };
  int handedOver = 0;
  std::mt19937 rng(11);
  const Watchdog watchdog(std::chrono::seconds(120));
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(lock.Lock(background()));
    enter();
    auto ctx = withCancel(background());
    std::atomic<bool> firstGot{false};
    std::thread first([&] {
      if (lock.Lock(ctx)) {
        firstGot = true;
        enter();
        --inside;
        lock.Unlock();
      }
    });
    // The second waiter must get the lock whatever happens to the first.
    std::atomic<bool> secondGot{false};
    eventually([&] { return lock.waiting() == 1; });
    std::thread second([&] {
      if (lock.Lock(watchdog.ctx())) {
        secondGot = true;
        enter();
        --inside;
        lock.Unlock();
      }
    });
    eventually([&] { return lock.waiting() == 2; });
    // Both sides start together, each after a short random spin, so that
    // over the rounds the cancellation lands before, during and after the
    // hand-over.
    const auto cancelSpin = std::chrono::microseconds(rng() % 50);
    const auto unlockSpin = std::chrono::microseconds(rng() % 3000);
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      ready = true;
      while (!go) {
      }
      spin(cancelSpin);
      ctx->cancel();
    });
    while (!ready) {
    }
    --inside;
    go = true;
    spin(unlockSpin);
    lock.Unlock();
    canceller.join();
    first.join();
    second.join();
    EXPECT_TRUE(secondGot) << "round " << round;
    ASSERT_TRUE(isFree(lock)) << "round " << round;
    handedOver += firstGot;
  }
  EXPECT_EQ(maxInside, 1);
  // Both outcomes of the race are legal; the count is only informative.
  RecordProperty("first_waiter_got_lock", handedOver);
}

TEST(FIFOLockTest, GuardHoldsForItsScopeAndOwnsNothingWhenRefused) {
  FIFOLock lock;
  try {
    const FIFOLockGuard held(lock, background());
    ASSERT_TRUE(held.owns());
    EXPECT_FALSE(isFree(lock));
    throw std::runtime_error("thrown while held");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(isFree(lock));

  ASSERT_TRUE(lock.Lock(background()));
  {
    const ContextPtr ended = withCancel(background());
    ended->cancel();
    const FIFOLockGuard refused(lock, ended);
    EXPECT_FALSE(refused.owns());
  }
  // The refused guard gave back nothing: the first owner still holds it.
  EXPECT_FALSE(isFree(lock));
  lock.Unlock();
  EXPECT_TRUE(isFree(lock));
}

}  // namespace
}  // namespace lumivar
