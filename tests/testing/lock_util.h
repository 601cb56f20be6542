#pragma once
// Test helpers for waiting code: polling until a condition holds, and a
// context that a watchdog cancels after a generous limit, so that a fault
// shows as a failure instead of a hang. The watchdog uses its own condition
// variable rather than a deadline context, so that it can be stopped early.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace lumivar::testutil {

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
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

}  // namespace lumivar::testutil
