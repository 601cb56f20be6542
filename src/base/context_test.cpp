#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "testing/lock_util.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;

using testutil::HangGuard;

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  ContextPtr root = withCancel(background());
  ContextPtr child = withCancel(root);
  ContextPtr grandchild = withTimeout(child, 1h);
  ContextPtr sibling = withCancel(root);

  child->cancel();

  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(child->err(), "context canceled");
  EXPECT_EQ(grandchild->err(), "context canceled");
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_EQ(root->err(), "");
  EXPECT_FALSE(background()->done());

  // A second cancel changes nothing, and a child of an ended context is born ended.
  child->cancel();
  EXPECT_EQ(child->err(), "context canceled");
  EXPECT_EQ(withCancel(child)->err(), "context canceled");
  EXPECT_EQ(withTimeout(child, 1h)->err(), "context canceled");
}

TEST(Context, ChildDeadlineIsTheEarlierOfParentsAndOwn) {
  ContextPtr parent = withTimeout(background(), 1h);
  ASSERT_TRUE(parent->deadline().has_value());
  const auto parentDeadline = *parent->deadline();

  EXPECT_EQ(withTimeout(parent, 10h)->deadline(), parentDeadline);
  EXPECT_EQ(withCancel(parent)->deadline(), parentDeadline);
  ContextPtr sooner = withTimeout(parent, 1min);
  ASSERT_TRUE(sooner->deadline().has_value());
  EXPECT_LT(*sooner->deadline(), parentDeadline);
  EXPECT_FALSE(background()->deadline().has_value());
  EXPECT_FALSE(withCancel(background())->deadline().has_value());
}

TEST(Context, TimeoutEndsTheContextAndItsChildren) {
  ContextPtr ctx = withTimeout(background(), 30ms);
  ContextPtr child = withCancel(ctx);
  // A child whose own deadline is later relies on the parent's timer.
  ContextPtr later = withTimeout(ctx, 1h);
  {
    HangGuard guard("a child waiting for its parent's deadline");
    later->wait();
  }
  EXPECT_GE(Clock::now(), *ctx->deadline());
  EXPECT_EQ(ctx->err(), "context deadline exceeded");
  EXPECT_EQ(child->err(), "context deadline exceeded");
  EXPECT_EQ(later->err(), "context deadline exceeded");
  // Cancelling afterwards does not rewrite the reason.
  ctx->cancel();
  EXPECT_EQ(ctx->err(), "context deadline exceeded");

  EXPECT_EQ(withTimeout(background(), -1s)->err(), "context deadline exceeded");
  EXPECT_EQ(withTimeout(background(), 0s)->err(), "context deadline exceeded");
}

TEST(Context, EarlyEndWhileTheTimerWaitsForItsDeadline) {
  // The timer thread sleeps towards the earliest deadline; that entry goes
  // away under it, and a new, earlier one wakes it up.
  ContextPtr first = withTimeout(background(), 300ms);
  std::this_thread::sleep_for(10ms);
  first->cancel();
  first.reset();
  ContextPtr second = withTimeout(background(), 20ms);
  second->wait();
  EXPECT_EQ(second->err(), "context deadline exceeded");
}

TEST(Context, DeadlinesEndOnTimeWhateverTheTimerSleepsTowards) {
  // Sleeping towards a far deadline, the timer must be woken for a nearer one.
  ContextPtr far = withTimeout(background(), 10min);
  std::this_thread::sleep_for(10ms);
  ContextPtr near = withTimeout(background(), 30ms);
  {
    HangGuard guard("a near deadline while the timer sleeps towards a far one");
    near->wait();
  }
  EXPECT_EQ(near->err(), "context deadline exceeded");
  EXPECT_FALSE(far->done());

  // Sleeping towards a deadline whose context has gone, the timer is not
  // woken for a later one; it must still end it when that one comes.
  ContextPtr gone = withTimeout(background(), 40ms);
  std::this_thread::sleep_for(10ms);
  gone.reset();
  const Clock::time_point start = Clock::now();
  ContextPtr later = withTimeout(background(), 80ms);
  {
    HangGuard guard("a deadline after the one the timer sleeps towards");
    later->wait();
  }
  EXPECT_EQ(later->err(), "context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_FALSE(far->done());
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  ContextPtr ctx = withCancel(background());
  int ran = 0;
  int ranAfterReset = 0;
  Context::Callback kept = ctx->onDone([&] { ++ran; });
  Context::Callback dropped = ctx->onDone([&] { ++ranAfterReset; });
  EXPECT_TRUE(kept);
  dropped.reset();
  EXPECT_FALSE(dropped);
  // A moved-from handle no longer owns the registration; the new owner does.
  Context::Callback moved = std::move(kept);
  EXPECT_FALSE(kept);

  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(ranAfterReset, 0);

  bool late = false;
  Context::Callback none = ctx->onDone([&] { late = true; });
  EXPECT_FALSE(none);
  EXPECT_FALSE(late);
}

TEST(Context, OnDoneRunsInRegistrationOrder) {
  ContextPtr ctx = withCancel(background());
  std::vector<int> order;
  std::vector<Context::Callback> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(ctx->onDone([&order, i] { order.push_back(i); }));
  ctx->cancel();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Context, ResetWaitsForACallbackRunningOnAnotherThread) {
  ContextPtr ctx = withCancel(background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Context::Callback handle = ctx->onDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { ctx->cancel(); });
  while (!started) std::this_thread::yield();
  handle.reset();
  EXPECT_TRUE(finished) << "reset returned while the callback was still running";
  canceller.join();
}

TEST(Context, CallbackMayResetItsOwnHandle) {
  ContextPtr ctx = withCancel(background());
  Context::Callback handle;
  bool ran = false;
  handle = ctx->onDone([&] {
    ran = true;
    handle.reset();  // must not wait for itself
  });
  ctx->cancel();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(handle);
}

TEST(Context, ContextDestroyedInsideItsParentsCallbackDoesNotDeadlock) {
  ContextPtr parent = withCancel(background());
  ContextPtr child = withCancel(parent);
  // The child's only owner lets go while the parent is cancelling it.
  Context::Callback handle = parent->onDone([&] { child.reset(); });
  parent->cancel();
  EXPECT_EQ(child, nullptr);
}

TEST(Context, SleepCtx) {
  {
    const auto start = Clock::now();
    EXPECT_TRUE(sleepCtx(background(), 50ms));
    EXPECT_GE(Clock::now() - start, 50ms);
  }
  {
    ContextPtr ctx = withCancel(background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);
      ctx->cancel();
    });
    // A missed wake-up sleeps the whole hour.
    HangGuard guard("sleepCtx after a cancel");
    EXPECT_FALSE(sleepCtx(ctx, 1h));
    canceller.join();
  }
  {
    ContextPtr ctx = withTimeout(background(), 20ms);
    EXPECT_FALSE(sleepCtx(ctx, 60s));
    EXPECT_FALSE(sleepCtx(ctx, 0s)) << "an ended context never sleeps";
  }
}

// Does a waiter wake when ctx ends? The waiter starts first; the ending comes
// from a cancel on another thread or from the deadline timer. A missed
// wake-up waits for ever, which the guard turns into a failure.
template <class Wait>
void expectWakes(const ContextPtr& ctx, bool cancel, Wait wait) {
  HangGuard guard(cancel ? "a waiter after a cancel" : "a waiter after a deadline");
  std::atomic<Clock::rep> cancelledAt{0};
  std::thread canceller([&] {
    if (!cancel) return;
    std::this_thread::sleep_for(30ms);
    cancelledAt = Clock::now().time_since_epoch().count();
    ctx->cancel();
  });
  EXPECT_FALSE(wait());
  const auto wokeAt = Clock::now();
  canceller.join();
  const auto endedAt = cancel ? Clock::time_point(Duration(cancelledAt.load())) : *ctx->deadline();
  EXPECT_GE(wokeAt, endedAt);
}

TEST(Context, WaitersWakePromptlyWhenTheContextEnds) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    auto make = [&] { return cancel ? withCancel(background()) : withTimeout(background(), 30ms); };

    ContextPtr ctx = make();
    Mutex m;
    CondVar cv;
    expectWakes(ctx, cancel, [&] {
      MutexLock lk(m);
      return waitCtx(ctx, m, cv, [] { return false; });
    });

    ctx = make();
    Signal never;
    expectWakes(ctx, cancel, [&] { return never.wait(ctx); });
  }
}

TEST(Signal, FiresAcrossThreadsAndGivesUpAtDeadline) {
  Signal s;
  EXPECT_FALSE(s.fired());
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    s.fire();
  });
  EXPECT_TRUE(s.wait(background()));
  EXPECT_TRUE(s.fired());
  firer.join();
  // Once fired, waiting on an ended context still reports the firing.
  ContextPtr ended = withCancel(background());
  ended->cancel();
  EXPECT_TRUE(s.wait(ended));

  Signal never;
  const auto start = Clock::now();
  {
    HangGuard guard("Signal::waitUntil past its deadline");
    EXPECT_FALSE(never.waitUntil(background(), start + 30ms));
  }
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Context, WaitCtxReturnsWhenThePredicateHolds) {
  Mutex m;
  CondVar cv;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    MutexLock g(m);
    ready = true;
    cv.notifyAll();
  });
  ContextPtr ctx = withCancel(background());
  MutexLock lk(m);
  EXPECT_TRUE(waitCtx(ctx, m, cv, [&] { return ready; }));
  // The mutex is held again on return: another thread cannot take it.
  std::thread([&] {
    const bool took = m.try_lock();
    if (took) m.unlock();
    EXPECT_FALSE(took);
  }).join();
  lk.unlock();
  setter.join();
  EXPECT_FALSE(ctx->done());
}

// Children are created, cancelled and dropped on many threads while their
// common ancestor is cancelled; meant for TSan. Afterwards every context has
// ended, every kept callback ran exactly once and no callback ran twice.
TEST(Context, ConcurrentChildrenAndCancels) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  constexpr int kPerThread = 60;
  struct Entry {
    ContextPtr ctx;
    std::unique_ptr<std::atomic<int>> runs = std::make_unique<std::atomic<int>>(0);
    Context::Callback handle;
    bool registered = false;
    bool dropped = false;
  };
  for (int round = 0; round < kRounds; ++round) {
    ContextPtr root = withCancel(background());
    std::vector<std::vector<Entry>> entries(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand rng(round * kThreads + t + 1);
        auto& mine = entries[t];
        mine.reserve(kPerThread);
        while (!go) std::this_thread::yield();
        ContextPtr parent = root;
        for (int i = 0; i < kPerThread; ++i) {
          Entry& e = mine.emplace_back();
          e.ctx = (rng() % 3 == 0) ? withTimeout(parent, std::chrono::milliseconds(rng() % 5))
                                   : withCancel(parent);
          e.handle = e.ctx->onDone([runs = e.runs.get()] { ++*runs; });
          e.registered = static_cast<bool>(e.handle);
          switch (rng() % 4) {
            case 0:
              e.ctx->cancel();
              break;
            case 1:
              parent = e.ctx;  // grow a chain
              break;
            case 2:
              e.handle.reset();  // may race with the root's cancel
              e.dropped = true;
              break;
            default:
              break;
          }
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(round * 25));
    root->cancel();
    for (auto& th : threads) th.join();
    // A context that the deadline timer is ending at the same moment may still
    // be passing the end on to its children, so the end is awaited, boundedly.
    const auto giveUp = Clock::now() + testutil::kHangLimit;
    for (const auto& mine : entries) {
      for (const Entry& e : mine) {
        while (!(e.ctx->done() && (!e.registered || e.dropped || *e.runs == 1)) &&
               Clock::now() < giveUp) {
          std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(e.ctx->done()) << "round " << round;
        if (!e.registered) {
          EXPECT_EQ(*e.runs, 0);
        } else if (e.dropped) {
          EXPECT_LE(*e.runs, 1);
        } else {
          EXPECT_EQ(*e.runs, 1);
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumivar
