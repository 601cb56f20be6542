#include "base/fifo_lock.h"

#include <algorithm>

namespace lumivar {

bool FIFOLock::Lock(const ContextPtr& ctx) {
  MutexLock lk(mu_);
  if (!held_) {
    held_ = true;
    return true;
  }
  auto turn = std::make_shared<Signal>();
  waiters_.push_back(turn);
  lk.unlock();
  // When both the hand-over and the end of ctx are ready, wait reports the
  // hand-over, and the lock is ours.
  if (turn->wait(ctx)) return true;
  lk.lock();
  const auto it = std::find(waiters_.begin(), waiters_.end(), turn);
  if (it != waiters_.end()) {
    waiters_.erase(it);
    return false;
  }
  // The owner handed the lock over after we stopped waiting: pass it on.
  lk.unlock();
  Unlock();
  return false;
}

void FIFOLock::Unlock() {
  MutexLock g(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  std::shared_ptr<Signal> next = std::move(waiters_.front());
  waiters_.pop_front();
  next->fire();
}

size_t FIFOLock::waiting() const {
  MutexLock g(mu_);
  return waiters_.size();
}

}  // namespace lumivar
