/*
 * Keeps one process-wide runner behind a mutex; both entry points copy it under the lock and call
 * the copy after releasing it, so a runner can call back in here without deadlock.
 */
#include "platform/main_thread.h"

#include <memory>

#include "base/mutex.h"

namespace lumivar {
namespace {

Mutex runnerMu;
MainThreadRunner& runnerSlot() REQUIRES(runnerMu) {
  static MainThreadRunner runner;
  return runner;
}

MainThreadRunner currentRunner() {
  MutexLock g(runnerMu);
  return runnerSlot();
}

}  // namespace

void setMainThreadRunner(MainThreadRunner runner) {
  MutexLock g(runnerMu);
  runnerSlot() = std::move(runner);
}

bool postToMain(std::function<void()> fn) {
  const MainThreadRunner runner = currentRunner();
  return runner && runner(std::move(fn));
}

bool onMainSync(const ContextPtr& ctx, const std::function<void()>& fn) {
  const MainThreadRunner runner = currentRunner();
  if (!runner) {
    fn();
    return true;
  }
  // Shared with the queued function, which may outlive this call.
  auto done = std::make_shared<Signal>();
  // Captures fn by copy, because after a time-out the caller's reference may be gone before the
  // queue reaches it.
  if (!runner([fn, done] {
        fn();
        done->fire();
      })) {
    return false;
  }
  return done->waitUntil(ctx, Clock::now() + kMainThreadWait);
}

}  // namespace lumivar
