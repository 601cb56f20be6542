#pragma once
// Shared by the process files only: descriptors, pipes and the state that a
// Process shares with its two threads. State is guarded as its comments say;
// the drain thread alone touches out, err, in and stdinData while it runs.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/thread_annotations.h"

namespace lumivar::process_detail {

// A pipe whose ends are close-on-exec for every child started after it
// returns (process_pipe_linux.cpp or process_pipe_posix.cpp). Returns errno.
int openPipe(int fds[2]);

// Held while a child is started, where opening a pipe close-on-exec takes
// two steps: no child starts between them. A no-op where it is one step.
class SpawnGuard {
 public:
  SpawnGuard();
  ~SpawnGuard();
  SpawnGuard(const SpawnGuard&) = delete;
  SpawnGuard& operator=(const SpawnGuard&) = delete;
};

// Both ends close-on-exec and above 2, so that placing one end on a standard
// descriptor of the child can never overwrite another of ours. Returns errno.
int makePipe(UniqueFd& readEnd, UniqueFd& writeEnd);
void setNonBlocking(const UniqueFd& fd);

// This user's live processes (zombies left out), the helper excepted, that
// are in session sid or whose starting environment holds the entry marker
// ("NAME=value", empty for none). One snapshot; any thread.
// process_session_linux.cpp reads /proc, process_session_posix.cpp asks the
// system (sysctl on macOS, ps elsewhere).
std::vector<pid_t> sessionProcesses(pid_t sid, std::string_view marker);

}  // namespace lumivar::process_detail

namespace lumivar {

struct Process::State {
  pid_t pid = -1;
  // ProcessOptions::ownSession: the entry every descendant inherits.
  bool ownSession = false;
  std::string marker;
  std::optional<Duration> grace;
  std::function<void(std::string_view)> onStdout, onStderr;
  // Owned by the drain thread while it runs.
  UniqueFd out, err, in;
  std::string stdinData;
  UniqueFd wakeRead, wakeWrite;

  // mu guards the exit facts and outputDone; cv announces changes to them.
  Mutex mu;
  CondVar cv;
  std::optional<ExitStatus> status GUARDED_BY(mu);
  Clock::time_point exitedAt GUARDED_BY(mu);
  // reaped by someone else: the pid may be reused
  bool lost GUARDED_BY(mu) = false;
  // no more output will be delivered
  bool outputDone GUARDED_BY(mu) = false;

  Mutex stdinMu;  // orders writes to stdinPipe
  UniqueFd stdinPipe GUARDED_BY(stdinMu);

  std::thread waiter, drainer;

  void waitForExit();
  void drain();
  void stopDrain();
};

}  // namespace lumivar
