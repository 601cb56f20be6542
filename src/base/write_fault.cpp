/*
 * Keeps one failure plan per write step and decides on each call whether that step fails now.
 */
#include "base/write_fault.h"

#include <array>
#include <atomic>

#include "base/mutex.h"

namespace lumivar {

namespace {

struct Plan {
  int countdown = 0;
  int err = 0;  // 0: not armed
  bool repeat = false;
};

std::atomic<bool> armed{false};
Mutex mu;
std::array<Plan, 2> plans GUARDED_BY(mu);  // by WriteStep

}  // namespace

void armWriteFault(WriteStep step, int nth, int err, bool repeat) {
  MutexLock g(mu);
  plans[static_cast<size_t>(step)] = Plan{nth, err, repeat};
  armed.store(true);
}

void disarmWriteFault() {
  MutexLock g(mu);
  plans = {};
  armed.store(false);
}

int writeFault(WriteStep step) {
  if (!armed.load(std::memory_order_relaxed)) return 0;
  MutexLock g(mu);
  Plan& plan = plans[static_cast<size_t>(step)];
  if (plan.err == 0) return 0;
  // With nth 3, the first two calls lower the countdown to 1 and pass; the third fails.
  if (plan.countdown > 1) {
    --plan.countdown;
    return 0;
  }
  const int err = plan.err;
  // Ends this step's plan only; armed stays set for the other step.
  if (!plan.repeat) plan.err = 0;
  return err;
}

}  // namespace lumivar
