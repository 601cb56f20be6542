#include "menubar/main_queue.h"

#include <utility>

namespace lumivar {

void MainQueue::setWake(Wake wake) {
  MutexLock g(mu_);
  wake_ = std::move(wake);
}

void MainQueue::post(std::function<void()> fn) {
  Wake wake;
  {
    MutexLock g(mu_);
    queue_.push_back(std::move(fn));
    wake = wake_;
  }
  // Outside the lock: a wake-up that ran the drain at once must not find it
  // held.
  if (wake) wake();
}

void MainQueue::drain() {
  std::deque<std::function<void()>> taken;
  {
    MutexLock g(mu_);
    taken.swap(queue_);
  }
  for (auto& fn : taken) fn();
}

MainThreadRunner MainQueue::runner() {
  return [this](std::function<void()> fn) {
    post(std::move(fn));
    return true;
  };
}

}  // namespace lumivar
