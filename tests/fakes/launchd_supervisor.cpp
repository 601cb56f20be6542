// The supervisor of one loaded launch agent: what launchd does for the job
// between bootstrap and bootout. One process per loaded label, detached from
// whoever ran launchctl; its files are described in launchd.h.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "fakes/launchd.h"
#include "fakes/tool_answer.h"

extern char** environ;

namespace lumivar::sim {

namespace {

using Clock = std::chrono::steady_clock;
using json::Value;

// How long a program may take to end after SIGTERM before it gets SIGKILL.
constexpr auto kExitTimeout = std::chrono::seconds(5);
// How often the supervisor looks whether its pid file is still there.
constexpr auto kPidFileCheck = std::chrono::seconds(1);

class Supervisor {
 public:
  Supervisor(std::string simDir, const AgentJob& job)
      : simDir_(std::move(simDir)), dir_(launchdFolder(simDir_)), job_(job) {}

  int run(int readyFd);

 private:
  void ready(int readyFd, const std::string& line) {
    [[maybe_unused]] ssize_t n = ::write(readyFd, line.data(), line.size());
    ::close(readyFd);
  }
  std::string setUp();
  void start();
  // Waits for the running program to end (SIGTERM, then SIGKILL after
  // kExitTimeout when stop is set) and records how it ended.
  void waitForProgram(bool stop);
  // Reaps the program if it has ended; records it and plans a restart.
  void reapIfEnded();
  void ended(int waitStatus);
  void serveOne(int client);
  std::string describe() const;
  bool pidFileIsOurs() const;
  // Reads the pending signals; a stop signal sets stopAsked_ (SIGCHLD is
  // handled by reaping).
  void drainSignals() {
    signalfd_siginfo info;
    while (::read(signalFd_, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGCHLD) stopAsked_ = true;
    }
  }
  void record(json::Record fields) const {
    json::Record rec{{"call", "launchd"}};
    for (auto& f : fields) rec.push_back(std::move(f));
    appendRecord(simDir_, Value::record(std::move(rec)));
  }
  void tearDown();

  const std::string simDir_;
  const std::string dir_;
  const AgentJob& job_;
  std::string pidPath_, sockPath_;
  int pidFd_ = -1, listenFd_ = -1, signalFd_ = -1;
  struct stat pidFile_ {};
  sigset_t oldMask_{};
  pid_t program_ = 0;
  std::optional<Clock::time_point> lastStart_;
  std::optional<Clock::time_point> restartAt_;
  std::optional<int> lastExit_;
  bool bootedOut_ = false;
  bool stopAsked_ = false;  // a stop signal came, also while serving a call
};

std::string Supervisor::setUp() {
  pidPath_ = dir_ + "/" + job_.label + ".pid";
  sockPath_ = dir_ + "/" + job_.label + ".sock";
  pidFd_ = ::open(pidPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (pidFd_ < 0) return "cannot open " + pidPath_ + ": " + std::strerror(errno);
  if (::flock(pidFd_, LOCK_EX | LOCK_NB) != 0) return "the job is loaded already";
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(pidFd_, 0) != 0 || ::pwrite(pidFd_, pid.data(), pid.size(), 0) < 0)
    return "cannot write " + pidPath_;
  ::fstat(pidFd_, &pidFile_);

  // The socket is bound by its name in the folder: the folder's full path may
  // be longer than a socket address can hold.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = job_.label + ".sock";
  if (name.size() >= sizeof addr.sun_path) return "the label is too long";
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  ::unlink(sockPath_.c_str());
  if (::chdir(dir_.c_str()) != 0) return "cannot enter " + dir_;
  const bool bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  [[maybe_unused]] int r = ::chdir("/");
  if (!bound || ::listen(listenFd_, 8) != 0) return "cannot listen on " + sockPath_;

  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, &oldMask_);
  signalFd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) return "no signalfd";
  return "";
}

void Supervisor::start() {
  restartAt_.reset();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("XPC_SERVICE_NAME=")) continue;
    env.emplace_back(v);
  }
  env.push_back("XPC_SERVICE_NAME=" + job_.label);
  for (const auto& [k, v] : job_.environment) env.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = job_.arguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own, as launchd gives every job; it dies with the
    // supervisor, so a killed supervisor leaves nothing behind.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    if (!job_.standardOutPath.empty()) {
      const int out = ::open(job_.standardOutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) ::dup2(out, 1);
    }
    if (!job_.standardErrorPath.empty()) {
      const int err = ::open(job_.standardErrorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) ::dup2(err, 2);
    }
    if (::chdir(job_.workingDirectory.c_str()) != 0) ::_exit(127);
    ::execve(job_.program.c_str(), argv.data(), envp.data());
    const std::string msg =
        "launchd: cannot run " + job_.program + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, msg.data(), msg.size());
    ::_exit(127);
  }
  if (pid < 0) {
    lastExit_ = 127;
    return;
  }
  program_ = pid;
  lastStart_ = Clock::now();
  json::Array argvRecord(job_.arguments.begin(), job_.arguments.end());
  record({{"event", "start"}, {"label", job_.label}, {"pid", pid}, {"argv", Value(argvRecord)}});
}

void Supervisor::ended(int waitStatus) {
  const pid_t pid = program_;
  program_ = 0;
  // What the program left in its session ends with it, as launchd does for
  // a job that does not abandon its process group.
  ::kill(-pid, SIGKILL);
  const int status = endStatus(waitStatus);
  lastExit_ = status;
  record({{"event", "exit"}, {"label", job_.label}, {"pid", pid}, {"status", status}});
  using K = AgentJob::KeepAlive;
  const bool again = job_.keepAlive == K::always ||
                     (job_.keepAlive == K::afterFailure && status != 0) ||
                     (job_.keepAlive == K::afterSuccess && status == 0);
  if (again && !bootedOut_) {
    const auto earliest = *lastStart_ + std::chrono::seconds(job_.throttleSeconds);
    restartAt_ = std::max(Clock::now(), earliest);
  }
}

void Supervisor::reapIfEnded() {
  if (program_ == 0) return;
  int status = 0;
  if (::waitpid(program_, &status, WNOHANG) == program_) ended(status);
}

void Supervisor::waitForProgram(bool stop) {
  if (program_ == 0) return;
  if (stop) ::kill(program_, SIGTERM);
  const auto killAt = Clock::now() + kExitTimeout;
  while (program_ != 0) {
    reapIfEnded();
    if (program_ == 0) break;
    if (stop && Clock::now() >= killAt) {
      ::kill(program_, SIGKILL);
      int status = 0;
      ::waitpid(program_, &status, 0);
      ended(status);
      break;
    }
    pollfd p{signalFd_, POLLIN, 0};
    ::poll(&p, 1, 50);
    drainSignals();
  }
}

std::string Supervisor::describe() const {
  std::string out = "gui/" + std::to_string(::getuid()) + "/" + job_.label + " = {\n";
  out += "\tactive count = " + std::string(program_ ? "1" : "0") + "\n";
  out += "\tpath = " + job_.plistPath + "\n";
  out += "\tstate = " +
         std::string(program_     ? "running"
                     : restartAt_ ? "waiting"
                                  : "not running") +
         "\n";
  out += "\tprogram = " + job_.program + "\n";
  out += "\targuments = {\n";
  for (const auto& a : job_.arguments) out += "\t\t" + a + "\n";
  out += "\t}\n";
  if (program_) out += "\tpid = " + std::to_string(program_) + "\n";
  out += "\tlast exit code = " + (lastExit_ ? std::to_string(*lastExit_) : "(never exited)") + "\n";
  out += "}\n";
  return out;
}

void Supervisor::serveOne(int client) {
  // The command is one short line; the client sends it whole at once.
  std::string line;
  char c;
  pollfd p{client, POLLIN, 0};
  while (line.size() < 64 && ::poll(&p, 1, 2000) > 0 && ::read(client, &c, 1) == 1 && c != '\n')
    line.push_back(c);
  std::string answer;
  if (line == "bootout") {
    bootedOut_ = true;
    restartAt_.reset();
    waitForProgram(true);
    answer = "ok\n";
  } else if (line == "kickstart" || line == "kickstart -k") {
    if (program_ != 0 && line == "kickstart -k") {
      // Ended on purpose: no KeepAlive restart, the start below replaces it.
      bootedOut_ = true;
      waitForProgram(true);
      bootedOut_ = false;
    }
    if (program_ == 0) start();
    answer = "ok\n";
  } else if (line == "print") {
    answer = describe();
  } else {
    answer = "unknown command\n";
  }
  [[maybe_unused]] ssize_t n = ::write(client, answer.data(), answer.size());
  ::close(client);
}

bool Supervisor::pidFileIsOurs() const {
  struct stat now {};
  return ::stat(pidPath_.c_str(), &now) == 0 && now.st_ino == pidFile_.st_ino &&
         now.st_dev == pidFile_.st_dev;
}

void Supervisor::tearDown() {
  if (pidFileIsOurs()) {
    ::unlink(sockPath_.c_str());
    ::unlink(pidPath_.c_str());
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (signalFd_ >= 0) ::close(signalFd_);
  // The lock goes last, with the process: launchctl waits for it.
}

int Supervisor::run(int readyFd) {
  if (std::string failed = setUp(); !failed.empty()) {
    ready(readyFd, failed + "\n");
    tearDown();
    return 1;
  }
  if (job_.runAtLoad) start();
  ready(readyFd, "ok\n");

  auto nextPidCheck = Clock::now() + kPidFileCheck;
  while (!bootedOut_) {
    auto wake = nextPidCheck;
    if (restartAt_) wake = std::min(wake, *restartAt_);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::max<long long>(0, wait.count()) + 1));
    drainSignals();
    reapIfEnded();
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) serveOne(client);
    }
    if (Clock::now() >= nextPidCheck) {
      if (!pidFileIsOurs()) stopAsked_ = true;
      nextPidCheck = Clock::now() + kPidFileCheck;
    }
    if (stopAsked_ && !bootedOut_) {
      bootedOut_ = true;
      restartAt_.reset();
      waitForProgram(true);
    }
    if (!bootedOut_ && program_ == 0 && restartAt_ && Clock::now() >= *restartAt_) start();
  }
  tearDown();
  return 0;
}

}  // namespace

int runSupervisor(const std::string& simDir, const AgentJob& job, int readyFd) {
  Supervisor s(simDir, job);
  return s.run(readyFd);
}

}  // namespace lumivar::sim
