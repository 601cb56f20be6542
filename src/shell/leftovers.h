#pragma once
// Stops what a command left running in its process group once its shell has
// exited: TERM to the group at once, KILL 300 ms later on a tracked task that
// holds the unreaped shell, so that the group's id cannot be reused
// meanwhile. Going away kills what is still waiting at once and joins every
// task.
//
// Thread-safe: end may be called from any thread.

#include "base/context.h"
#include "base/process.h"
#include "base/tasks.h"

namespace lumivar {

class GroupLeftovers {
 public:
  GroupLeftovers() = default;
  GroupLeftovers(const GroupLeftovers&) = delete;
  GroupLeftovers& operator=(const GroupLeftovers&) = delete;
  ~GroupLeftovers();

  // Takes a process whose shell has exited.
  void end(Process p);

 private:
  const ContextPtr life_ = withCancel(background());
  TaskGroup tasks_;  // joined before life_ goes
};

}  // namespace lumivar
