// Portable: pipe, then close-on-exec on each end. A child started between
// the two steps would inherit the ends and hold the pipe open, so opening a
// pipe and starting a child exclude each other (pipes may still be opened
// on several threads at once).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>

#include "base/process_internal.h"

namespace lumivar::process_detail {

namespace {

// Keeps a spawn out of the gap between pipe() and FD_CLOEXEC; it guards no
// field, and many pipes may open at once, so a reader-writer lock, not Mutex.
std::shared_mutex& gap() {
  static std::shared_mutex mu;
  return mu;
}

}  // namespace

int openPipe(int fds[2]) {
  const std::shared_lock lock(gap());
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
  }
  return 0;
}

SpawnGuard::SpawnGuard() { gap().lock(); }
SpawnGuard::~SpawnGuard() { gap().unlock(); }

}  // namespace lumivar::process_detail
