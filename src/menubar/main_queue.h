#pragma once
// The menu bar's queue of work for the main thread, where AppKit must be used.
//
// Any thread posts; the main thread drains at each wake-up: it takes the
// whole queue under the lock and runs what it took in order, outside it, so
// work posted during a drain runs at the next one (which that post's own
// wake-up brings). The wake-up asks the main thread to drain without waiting
// (performSelectorOnMainThread: on the menu bar's target); until it is set,
// posted work waits for the first drain.
//
// Lifetime: the queue outlives every runner made from it (the menu bar keeps
// it for the life of the process).
// Thread safety: post and setWake from any thread; drain on the main thread.

#include <deque>
#include <functional>

#include "base/mutex.h"
#include "platform/main_thread.h"

namespace lumivar {

class MainQueue {
 public:
  // Asks the main thread to drain soon; must not wait for it.
  using Wake = std::function<void()>;

  void setWake(Wake wake);
  void post(std::function<void()> fn);
  void drain();
  // Posts and accepts: the runner that postToMain and onMainSync use while
  // the menu bar's run loop runs.
  MainThreadRunner runner();

 private:
  Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  Wake wake_ GUARDED_BY(mu_);
};

}  // namespace lumivar
