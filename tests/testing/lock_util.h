#pragma once
// Test helpers for waiting code: polling until a condition holds, a context
// that a watchdog cancels after a generous limit, and a guard that ends the
// test program when a step hangs, so that a fault shows as a failure instead
// of a hang. The limits are a minute: they stop hangs and never measure
// speed, so a busy machine cannot fail a test. The watchdog and the guard use
// their own condition variable rather than a deadline context, so that they
// can be stopped early; both join their thread on destruction.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fifo_lock.h"

namespace lumivar::testutil {

// A lock that is free can be taken even with an ended context.
inline bool isFree(FIFOLock& lock) {
  auto ended = withCancel(background());
  ended->cancel();
  if (!lock.Lock(ended)) return false;
  lock.Unlock();
  return true;
}

inline constexpr std::chrono::seconds kHangLimit{60};

// Polls pred until it holds; a failure (and false) when the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = kHangLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "condition not reached";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : ctx_(withCancel(background())), thread_([this, limit] {
          std::unique_lock<std::mutex> lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return stop_; })) ctx_->cancel();
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Ends when the limit passes.
  const ContextPtr& ctx() const { return ctx_; }

 private:
  const ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Ends the test program with a message when it is still alive after the
// limit: for steps that can only hang, not fail, when their wake-up is lost.
class HangGuard {
 public:
  explicit HangGuard(std::string what, std::chrono::seconds limit = kHangLimit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock<std::mutex> lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return stop_; })) {
            std::fprintf(stderr, "hang: %s (still waiting after %lld s)\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace lumivar::testutil
