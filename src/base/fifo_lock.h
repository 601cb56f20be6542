#pragma once
// A fair mutual-exclusion lock that a waiter can abandon.
//
// FIFOLock: callers get the lock in the order in which they asked; the owner
// hands it straight to the longest waiter. A waiter whose context ends leaves
// the queue and owns nothing, even when the hand-over reached it at the same
// moment (it then passes the lock on). Thread-safe; a FIFOLock must outlive
// every caller that holds or waits for it. Lock returns within the context's
// wake-up time once the context ends.
//
// FIFOLockGuard holds one for a scope, so that no path out (an exception
// included) leaves it held.

#include <cstddef>
#include <deque>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lumivar {

class FIFOLock {
 public:
  FIFOLock() = default;
  FIFOLock(const FIFOLock&) = delete;
  FIFOLock& operator=(const FIFOLock&) = delete;

  // True when the caller now owns the lock; false when ctx ended first, in
  // which case the caller owns nothing.
  [[nodiscard]] bool Lock(const ContextPtr& ctx);
  // Hands the lock to the longest waiter, or frees it. Unlocking a free lock
  // leaves it free.
  void Unlock();

  // Callers queued behind the owner.
  size_t waiting() const;

 private:
  mutable Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  // Shared with the waiter, which may give up while the owner fires its signal.
  std::deque<std::shared_ptr<Signal>> waiters_ GUARDED_BY(mu_);
};

class [[nodiscard]] FIFOLockGuard {
 public:
  // Asks for the lock; see owns() for the answer.
  FIFOLockGuard(FIFOLock& lock, const ContextPtr& ctx) : lock_(lock), owned_(lock.Lock(ctx)) {}
  ~FIFOLockGuard() {
    if (owned_) lock_.Unlock();
  }
  FIFOLockGuard(const FIFOLockGuard&) = delete;
  FIFOLockGuard& operator=(const FIFOLockGuard&) = delete;

  // Whether the lock is held; false when ctx ended first.
  bool owns() const { return owned_; }

 private:
  FIFOLock& lock_;
  const bool owned_;
};

}  // namespace lumivar
