// launchctl as launchd answers it for one user's agents (gui/UID): bootstrap,
// bootout, kickstart and print. A bootstrapped job is run by a supervisor
// process that outlives this one (launchd_supervisor.cpp); later calls reach
// it through its files in SIM/launchd (launchd.h).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fakes/launchd.h"
#include "fakes/stand_ins.h"
#include "fakes/tool_answer.h"

namespace lumivar::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Longer than any wait of the supervisor (a bootout's 5 s before SIGKILL).
constexpr auto kAnswerLimit = std::chrono::seconds(20);

int fail(int status, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return status;
}

// "gui/UID" of this user; false for another form or another user's domain.
bool ourDomain(const std::string& domain) { return domain == "gui/" + std::to_string(::getuid()); }

struct Target {
  std::string domain, label;
};
std::optional<Target> parseTarget(const std::string& text) {
  const size_t slash = text.rfind('/');
  if (!text.starts_with("gui/") || slash <= 4 || slash + 1 == text.size()) return std::nullopt;
  return Target{text.substr(0, slash), text.substr(slash + 1)};
}

// Holds LABEL.lock for the whole call, so calls on one label never overlap.
class LabelLock {
 public:
  LabelLock(const std::string& folder, const std::string& label)
      : fd_(::open((folder + "/" + label + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~LabelLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  LabelLock(const LabelLock&) = delete;
  LabelLock& operator=(const LabelLock&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The supervisor's pid file, open, when a live supervisor holds its lock.
int openLoaded(const std::string& folder, const std::string& label) {
  const int fd = ::open((folder + "/" + label + ".pid").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {  // nobody holds it: a stale file
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the supervisor that locked fd has ended.
bool waitForEnd(int fd) {
  const auto end = Clock::now() + kAnswerLimit;
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sends one command to the label's supervisor and gives its answer; nullopt
// when it cannot be reached.
std::optional<std::string> ask(const std::string& folder, const std::string& label,
                               const std::string& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = label + ".sock";
  if (name.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  // By its name in the folder, as the supervisor bound it.
  if (::chdir(folder.c_str()) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string line = command + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  const auto end = Clock::now() + kAnswerLimit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Closes every descriptor above 2 except keep.
void closeOthers(int keep) {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != keep && fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
  }
  for (int fd : fds) ::close(fd);
}

int bootstrap(const std::string& sim, const std::string& folder, const AgentJob& job) {
  LabelLock lock(folder, job.label);
  if (const int fd = openLoaded(folder, job.label); fd >= 0) {
    ::close(fd);
    return fail(5, "Bootstrap failed: 5: Input/output error");
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail(5, "Bootstrap failed: 5: Input/output error");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Twice, with a session between, so that the supervisor belongs to no
    // process group of the caller and is nobody's child to wait for.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const int out = ::open((folder + "/" + job.label + ".out").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    closeOthers(ready[1]);
    ::signal(SIGPIPE, SIG_IGN);
    // Ends here, without unwinding into the caller's frames (the label lock).
    std::exit(runSupervisor(sim, job, ready[1]));
  }
  ::close(ready[1]);
  if (child < 0) return fail(5, "Bootstrap failed: 5: Input/output error");
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string answer;
  char buf[256];
  pollfd p{ready[0], POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(kAnswerLimit / std::chrono::milliseconds(1))) > 0) {
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  if (answer == "ok\n") return 0;
  std::fprintf(stderr, "launchd: %s", answer.c_str());
  return fail(5, "Bootstrap failed: 5: Input/output error");
}

constexpr const char* kUsage =
    "Usage: launchctl bootstrap gui/UID PLIST | bootout gui/UID/LABEL | kickstart [-k] "
    "gui/UID/LABEL | print gui/UID/LABEL";

}  // namespace

int launchctlMain(const std::vector<std::string>& args) {
  const std::string dir = simDir();
  if (dir.empty())
    return fail(1, "launchctl: LUMIVAR_SIM_DIR is not set (launchd keeps its jobs there)");
  std::error_code ec;
  const std::string sim = std::filesystem::absolute(dir, ec).string();
  const std::string folder = launchdFolder(sim);
  if (args.empty()) return fail(64, kUsage);
  const std::string& sub = args[0];

  if (sub == "bootstrap") {
    if (args.size() != 3) return fail(64, kUsage);
    if (!args[1].starts_with("gui/")) return fail(64, "Unrecognized target specifier.");
    if (!ourDomain(args[1])) return fail(1, "Bootstrap failed: 1: Operation not permitted");
    auto job = readAgentJob(args[2]);
    if (!job.ok()) {
      std::fprintf(stderr, "launchd: %s\n", job.error().text.c_str());
      return fail(5, "Bootstrap failed: 5: Input/output error");
    }
    return bootstrap(sim, folder, *job);
  }

  const bool kick = sub == "kickstart";
  if (sub != "bootout" && !kick && sub != "print") {
    std::fprintf(stderr, "Unrecognized subcommand: %s\n", sub.c_str());
    return fail(64, kUsage);
  }
  bool kill = false;
  size_t at = 1;
  for (; kick && at < args.size() && args[at].starts_with("-"); ++at) {
    if (args[at] == "-k") {
      kill = true;
    } else if (args[at] != "-p") {
      return fail(64, kUsage);
    }
  }
  if (at + 1 != args.size()) return fail(64, kUsage);
  const auto target = parseTarget(args[at]);
  if (!target) return fail(64, "Unrecognized target specifier.");
  const std::string failedText = sub == "bootout" ? "Boot-out failed" : "Could not find service";
  if (!ourDomain(target->domain)) return fail(1, failedText + ": 1: Operation not permitted");

  LabelLock lock(folder, target->label);
  const int pidFd = openLoaded(folder, target->label);
  if (pidFd < 0) {
    if (sub == "bootout") return fail(3, "Boot-out failed: 3: No such process");
    return fail(113, "Could not find service \"" + target->label +
                         "\" in domain for user gui: " + std::to_string(::getuid()));
  }
  const std::string command = sub == "bootout" ? "bootout"
                              : kick           ? (kill ? "kickstart -k" : "kickstart")
                                               : "print";
  const auto answer = ask(folder, target->label, command);
  if (!answer) {
    ::close(pidFd);
    return fail(5, "launchctl: the job's supervisor does not answer");
  }
  if (sub == "bootout") {
    const bool ended = waitForEnd(pidFd);
    ::close(pidFd);
    return ended ? 0 : fail(5, "launchctl: the job's supervisor did not end");
  }
  ::close(pidFd);
  if (sub == "print") std::fwrite(answer->data(), 1, answer->size(), stdout);
  return 0;
}

}  // namespace lumivar::sim
