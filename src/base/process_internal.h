#pragma once
// Shared by the process files only: descriptors, pipes and the state that a
// Process shares with its two threads. State is guarded as its comments say;
// the drain thread alone touches out, err, in and stdinData while it runs.

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/process.h"

namespace lumivar::process_detail {

std::string errorText(int err);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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
int makePipe(Fd& readEnd, Fd& writeEnd);
void setNonBlocking(const Fd& fd);

}  // namespace lumivar::process_detail

namespace lumivar {

struct Process::State {
  using Fd = process_detail::Fd;

  pid_t pid = -1;
  std::optional<Duration> grace;
  std::function<void(std::string_view)> onStdout, onStderr;
  // Owned by the drain thread while it runs.
  Fd out, err, in;
  std::string stdinData;
  Fd wakeRead, wakeWrite;

  // mu guards the exit facts and outputDone; cv announces changes to them.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ExitStatus> status;
  Clock::time_point exitedAt;
  bool lost = false;        // reaped by someone else: the pid may be reused
  bool outputDone = false;  // no more output will be delivered

  std::mutex stdinMu;  // guards stdinPipe and orders writes to it
  Fd stdinPipe;

  std::thread waiter, drainer;

  void waitForExit();
  void drain();
  void stopDrain();
};

}  // namespace lumivar
