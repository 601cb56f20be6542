#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/process_internal.h"
#include "base/sys_error.h"

namespace lumivar {
namespace process_detail {

int makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (const int err = openPipe(fds)) return err;
  readEnd = UniqueFd(fds[0]);
  writeEnd = UniqueFd(fds[1]);
  for (UniqueFd* end : {&readEnd, &writeEnd}) {
    if (end->get() >= 3) continue;
    // pipe hands out the lowest free numbers, so an end lands on 0, 1 or 2 when one of those is
    // closed in this process. The duplicate takes the lowest free number from 3 up.
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    *end = UniqueFd(moved);
  }
  return 0;
}

void setNonBlocking(const UniqueFd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the status flags as a set, so the old ones are read first and kept.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

}  // namespace process_detail

using process_detail::makePipe;

namespace {

// Writing to a pipe whose reader is gone raises SIGPIPE in the writing thread,
// which would end the helper. The signal is blocked around such writes and a
// pending one is taken off again before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    // If the caller had already blocked SIGPIPE, a pending one may be the caller's and is left
    // alone. Otherwise it must be consumed before the mask is restored, or it would be delivered
    // at that moment. sigwait would block with nothing pending, hence the test first.
    if (!sigismember(&old_, SIGPIPE)) {
      sigset_t pending;
      sigpending(&pending);
      int sig;
      if (sigismember(&pending, SIGPIPE)) sigwait(&pipe_, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

}  // namespace

// Waits without reaping (WNOWAIT): the zombie keeps the pid and group id
// reserved until the destructor reaps it.
void Process::State::waitForExit() {
  siginfo_t info;
  int r;
  do {
    std::memset(&info, 0, sizeof info);
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  ExitStatus st;
  if (r == 0) {
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
      st.coreDumped = info.si_code == CLD_DUMPED;
    }
  }
  MutexLock g(mu);
  status = st;
  exitedAt = Clock::now();
  lost = r != 0;  // ECHILD: reaped elsewhere, e.g. SIGCHLD ignored
  cv.notifyAll();
}

void Process::State::drain() {
  // A write to a closed standard input raises SIGPIPE in this thread; blocked
  // here, it stays pending and is discarded when the thread ends.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  constexpr size_t kChunk = 64 * 1024;
  std::vector<char> buf(kChunk);
  size_t inOffset = 0;
  auto readFrom = [&](UniqueFd& fd, const std::function<void(std::string_view)>& deliver) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      deliver(std::string_view(buf.data(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      fd.reset();
    }
  };
  auto markOutputDone = [&] {
    MutexLock g(mu);
    if (!outputDone) {
      outputDone = true;
      cv.notifyAll();
    }
  };

  while (true) {
    if (!out.valid() && !err.valid()) markOutputDone();
    if (in.valid() && inOffset == stdinData.size()) in.reset();
    if (!out.valid() && !err.valid() && !in.valid()) break;
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wakeRead.get(), POLLIN, 0};
    const nfds_t iOut = out.valid() ? n : 0;
    if (out.valid()) fds[n++] = {out.get(), POLLIN, 0};
    const nfds_t iErr = err.valid() ? n : 0;
    if (err.valid()) fds[n++] = {err.get(), POLLIN, 0};
    const nfds_t iIn = in.valid() ? n : 0;
    if (in.valid()) fds[n++] = {in.get(), POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (iOut && fds[iOut].revents) readFrom(out, onStdout);
    if (iErr && fds[iErr].revents) readFrom(err, onStderr);
    if (iIn && fds[iIn].revents) {
      size_t len = std::min(stdinData.size() - inOffset, kChunk);
      ssize_t w = ::write(in.get(), stdinData.data() + inOffset, len);
      if (w > 0) {
        inOffset += static_cast<size_t>(w);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        in.reset();  // the child stopped reading
      }
    }
  }
  markOutputDone();
  out.reset();
  err.reset();
  in.reset();
}

void Process::State::stopDrain() {
  // Joining makes the thread unjoinable, so the call from destroy() after one from wait() returns
  // here.
  if (!drainer.joinable()) return;
  char c = 0;
  ssize_t ignored = ::write(wakeWrite.get(), &c, 1);
  (void)ignored;
  drainer.join();
}

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended and reaped before its state is replaced. Without the
    // self-assignment test, this would end the very child being kept.
    destroy();
    s_ = std::move(other.s_);
  }
  return *this;
}
Process::~Process() { destroy(); }

void Process::destroy() {
  if (!s_) return;
  bool running;
  {
    MutexLock g(s_->mu);
    running = !s_->status && !s_->lost;
  }
  // What a child of its own session left behind after its own exit stays its
  // owner's choice (a background command's server, say); only a child still
  // running is ended here with everything it started.
  if (running) kill();
  if (s_->waiter.joinable()) s_->waiter.join();
  s_->stopDrain();
  bool lost;
  {
    MutexLock g(s_->mu);
    lost = s_->lost;
  }
  if (!lost) {
    int ignored;
    while (::waitpid(s_->pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  s_.reset();
}

pid_t Process::pid() const { return s_ ? s_->pid : -1; }

std::optional<ExitStatus> Process::wait(const ContextPtr& ctx) {
  if (!s_) return std::nullopt;
  State& s = *s_;
  MutexLock lk(s.mu);
  if (!waitCtx(ctx, s.mu, s.cv, [&]() REQUIRES(s.mu) { return s.status.has_value(); })) {
    return std::nullopt;
  }
  if (!s.outputDone) {
    const Clock::time_point graceEnd = s.exitedAt + s.grace.value_or(Duration::zero());
    lk.unlock();
    ContextPtr output = s.grace ? withDeadline(ctx, graceEnd) : ctx;
    lk.lock();
    waitCtx(output, s.mu, s.cv, [&]() REQUIRES(s.mu) { return s.outputDone; });
  }
  ExitStatus st = *s.status;
  lk.unlock();
  s.stopDrain();
  return st;
}

bool Process::signalGroup(int sig) {
  if (!s_) return false;
  MutexLock g(s_->mu);
  return !s_->lost && ::kill(-s_->pid, sig) == 0;
}

size_t Process::signalLeftovers(int sig) {
  if (!s_) return 0;
  bool lost;
  {
    MutexLock g(s_->mu);
    lost = s_->lost;
  }
  // Reaped elsewhere: the session's id may already be someone else's. While
  // the leader is unreaped (until this object goes) no new session can take
  // its id, and the marker is ours alone: every process found is one the
  // child started. Listed before the group is signalled, so that its members
  // are counted before they end.
  std::vector<pid_t> found;
  if (s_->ownSession && !lost) found = process_detail::sessionProcesses(s_->pid, s_->marker);
  signalGroup(sig);
  size_t reached = 0;
  for (const pid_t p : found) {
    if (p != s_->pid && ::kill(p, sig) == 0) ++reached;
  }
  return reached;
}

void Process::kill() {
  if (!s_) return;
  {
    MutexLock g(s_->mu);
    if (s_->lost) return;
    ::kill(-s_->pid, SIGKILL);
    ::kill(s_->pid, SIGKILL);
  }
  if (!s_->ownSession) return;
  // A process that forks while the scan runs leaves a child the scan missed:
  // scan again until nothing is left, a few times at most.
  for (int round = 0; round < 5 && signalLeftovers(SIGKILL) > 0; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::killGroup(Duration grace) {
  if (!s_) return;
  signalLeftovers(SIGTERM);
  std::this_thread::sleep_for(grace);
  kill();
}

void killProcessGroup(Process& p) { p.killGroup(); }

Expected<void, std::string> Process::writeStdin(const ContextPtr& ctx, std::string_view data) {
  if (!s_) return std::string("standard input is closed");
  MutexLock g(s_->stdinMu);
  if (!s_->stdinPipe.valid()) return std::string("standard input is closed");
  const int fd = s_->stdinPipe.get();
  SigpipeBlock noSigpipe;
  // Made on the first full pipe only: a wake-up for the context's end.
  UniqueFd wakeRead, wakeWrite;
  Context::Callback onEnd;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoText(errno);
    if (!wakeRead.valid()) {
      if (int e = makePipe(wakeRead, wakeWrite)) return SysError("pipe", "", e).text();
      onEnd = ctx->onDone([w = wakeWrite.get()] {
        char c = 0;
        ssize_t ignored = ::write(w, &c, 1);
        (void)ignored;
      });
    }
    if (ctx->done()) return ctx->err();
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeRead.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errnoText(errno);
    if (fds[1].revents) return ctx->err();
  }
  return {};
}

void Process::closeStdin() {
  if (!s_) return;
  MutexLock g(s_->stdinMu);
  s_->stdinPipe.reset();
}

}  // namespace lumivar
