// Linux: pipe2 opens both ends close-on-exec in one step, so starting a
// child needs no lock against pipes being opened.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/process_internal.h"

namespace lumivar::process_detail {

int openPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

SpawnGuard::SpawnGuard() = default;
SpawnGuard::~SpawnGuard() = default;

}  // namespace lumivar::process_detail
