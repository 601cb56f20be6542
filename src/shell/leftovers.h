#pragma once
// Stops what a command left running once its shell has exited: TERM at once
// to its group and, for a shell in a session of its own, to everything in
// that session or carrying its marker (ProcessOptions::ownSession), KILL
// 300 ms later on a tracked task that holds the unreaped shell, so that the
// ids cannot be reused meanwhile. Going away kills what is still waiting at
// once and joins every task.
//
// What a command starts ends with it, also what it moved into a session of
// its own with setsid: approving a command approves running it, and a
// program meant to outlive it has run_in_background. Whether a "setsid prog
// &" had detached when the shell ended then changes nothing: inside the
// session or outside with the marker, it is ended either way. Only a
// process that both leaves the session and clears its environment escapes.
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

  // Takes a process whose shell has exited; returns how many processes it
  // left running (the ones told to stop now).
  size_t end(Process p);

 private:
  const ContextPtr life_ = withCancel(background());
  TaskGroup tasks_;  // joined before life_ goes
};

}  // namespace lumivar
