#include "shell/leftovers.h"

#include <signal.h>

#include <chrono>
#include <memory>

namespace lumivar {

GroupLeftovers::~GroupLeftovers() { life_->cancel(); }

size_t GroupLeftovers::end(Process p) {
  const size_t left = p.signalLeftovers(SIGTERM);
  auto held = std::make_shared<Process>(std::move(p));
  tasks_.spawn([held, life = life_]() mutable {
    sleepCtx(life, std::chrono::milliseconds(300));
    held->kill();
    held.reset();  // reaped here, before the task counts as finished
  });
  return left;
}

}  // namespace lumivar
