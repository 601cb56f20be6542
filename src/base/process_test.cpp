#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "testing/lock_util.h"
#include "testing/peers.h"
#include "testing/process_list.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;

using testutil::eventually;
using testutil::liveMembers;

// Thread-safe sink for an output callback.
class Sink {
 public:
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> g(mu_);
      data_.append(s);
    };
  }
  std::string str() const {
    std::lock_guard<std::mutex> g(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

Process startOk(ProcessOptions o) {
  auto started = Process::start(std::move(o));
  if (!started.ok()) {
    ADD_FAILURE() << "start failed: " << started.error().text;
    std::abort();
  }
  return std::move(started).value();
}

// Waits (a minute at most) for a killed group to disappear.
bool groupGone(pid_t pgid) {
  const auto giveUp = Clock::now() + testutil::kHangLimit;
  while (liveMembers(pgid) != 0) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every child of ours has been reaped: no zombie, nothing running.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
};

TEST_F(ProcessTest, ExitStatusAndSignals) {
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* failure;  // runWithTimeout's text; nullptr for success
  };
  const Case cases[] = {
      {"exit 0", 0, 0, nullptr},
      {"echo out; exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -HUP $$", -1, SIGHUP, "signal: hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Process p = startOk(sh(c.script));
    std::optional<ExitStatus> st = p.wait(background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    EXPECT_EQ(st->success(), c.failure == nullptr);

    RunOutput r = runWithTimeout(background(), sh(c.script), 10s);
    EXPECT_EQ(r.end, RunEnd::exited);
    EXPECT_EQ(r.status.signal, c.signal);
    EXPECT_EQ(r.ok(), c.failure == nullptr);
    EXPECT_EQ(r.failure(), c.failure ? std::optional<std::string>(c.failure) : std::nullopt);
  }
  EXPECT_EQ((ExitStatus{-1, SIGSEGV, true}).describe(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ((ExitStatus{-1, 64, false}).describe(), "signal: signal 64");
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemsText) {
  char exe[] = "/tmp/lumivar-proc-XXXXXX";
  int fd = ::mkstemp(exe);
  ASSERT_GE(fd, 0);
  ::close(fd);  // mode 0600: not executable

  struct Case {
    ProcessOptions o;
    std::string failure;
  };
  Case cases[] = {
      {{.path = "/nonexistent/prog"}, "/nonexistent/prog: No such file or directory"},
      {{.path = exe}, std::string(exe) + ": Permission denied"},
      {{.path = "no-such-program-lumivar"},
       "exec: \"no-such-program-lumivar\": executable file not found in $PATH"},
      {{.path = "sh", .env = std::vector<std::string>{"PATH=/nonexistent"}},
       "exec: \"sh\": executable file not found in $PATH"},
      {{.path = "/bin/true", .dir = "/nonexistent-dir"},
       "chdir /nonexistent-dir: No such file or directory"},
      {{.path = ""}, "no program to run"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.o.path);
    auto started = Process::start(c.o);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text, c.failure);
    RunOutput r = runWithTimeout(background(), c.o, 5s);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.end, RunEnd::failedToStart);
    EXPECT_EQ(r.failure(), c.failure);
  }
  ::unlink(exe);
}

TEST_F(ProcessTest, StandardInput) {
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::optional<std::string> input;
    std::string expected;
  };
  const Case cases[] = {
      {"hello\nworld", "hello\nworld"},  // no final line end: EOF still comes
      {"", ""},
      {std::nullopt, ""},
      {big, big},  // more than a pipe holds, in both directions at once
  };
  for (const Case& c : cases) {
    Sink out;
    ProcessOptions o{.path = "cat", .stdinData = c.input, .onStdout = out.writer()};
    Process p = startOk(std::move(o));
    std::optional<ExitStatus> st = p.wait(withTimeout(background(), 30s));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
    EXPECT_TRUE(out.str() == c.expected) << "got " << out.str().size() << " bytes";
  }

  // Without input the child reads /dev/null: a character device that ends
  // at once, not a pipe.
  RunOutput r = runWithTimeout(
      background(), sh("if [ -c /dev/stdin ]; then wc -c | tr -d ' '; else echo pipe; fi"), 5s);
  EXPECT_EQ(r.output, "0\n");

  // A child that never reads does not hold us up, however much input waits:
  // a run held up by the input would end in the time limit.
  r = runWithTimeout(background(), {.path = "true", .stdinData = std::string(10 << 20, 'y')}, 60s);
  EXPECT_EQ(r.failure(), std::nullopt);
}

TEST_F(ProcessTest, EnvironmentAndDirectory) {
  RunOutput r = runWithTimeout(
      background(),
      {.path = "sh",
       .args = {"-c", "echo \"$FOO|$BAR|${HOME-unset}\""},
       .env = std::vector<std::string>{"FOO=first", "PATH=/usr/bin:/bin", "BAR=b", "FOO=last"}},
      5s);
  EXPECT_EQ(r.output, "last|b|unset\n");

  r = runWithTimeout(background(), {.path = "/usr/bin/env", .env = std::vector<std::string>{}}, 5s);
  EXPECT_EQ(r.output, "");

  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  r = runWithTimeout(background(), sh("echo \"$HOME\""), 5s);
  EXPECT_EQ(r.output, std::string(home) + "\n");

  char dir[] = "/tmp/lumivar-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir, real), nullptr);
  ProcessOptions o = sh("pwd -P");
  o.dir = dir;
  r = runWithTimeout(background(), o, 5s);
  EXPECT_EQ(r.output, std::string(real) + "\n");
  ::rmdir(dir);
}

// What the child inherits of our signals is checked in process_linux_test.cpp.
TEST_F(ProcessTest, ChildStartsCleanInItsOwnGroup) {
  // A descriptor opened without O_CLOEXEC must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  Sink out;
  Process ls = startOk({.path = "ls", .args = {"/dev/fd/"}, .onStdout = out.writer()});
  EXPECT_EQ(::getpgid(ls.pid()), ls.pid());
  ASSERT_TRUE(ls.wait(background()));
  ::close(leaked);

  // 0-2 and the descriptor ls reads the folder with.
  std::istringstream lines(out.str());
  std::string fds, line;
  while (std::getline(lines, line)) fds += line + " ";
  EXPECT_EQ(fds, "0 1 2 3 ");
}

TEST_F(ProcessTest, SeparateAndMergedStreams) {
  const char* script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
  Sink out, err;
  ProcessOptions o = sh(script);
  o.onStdout = out.writer();
  o.onStderr = err.writer();
  Process p = startOk(std::move(o));
  ASSERT_TRUE(p.wait(background()));
  EXPECT_EQ(out.str(), "out1\nout2\n");
  EXPECT_EQ(err.str(), "err1\nerr2\n");

  // One pipe for both keeps the order of writing.
  EXPECT_EQ(runWithTimeout(background(), sh(script), 5s).output, "out1\nerr1\nout2\nerr2\n");
}

TEST_F(ProcessTest, LargeOutputDoesNotDeadlock) {
  RunOutput r = runWithTimeout(background(), sh("head -c 12000000 /dev/zero"), 60s);
  EXPECT_EQ(r.failure(), std::nullopt);
  EXPECT_EQ(r.output.size(), 12000000u);

  // Both pipes full at once.
  std::atomic<size_t> outBytes{0}, errBytes{0};
  ProcessOptions o = sh("head -c 6000000 /dev/zero >&2 & head -c 6000000 /dev/zero; wait");
  o.onStdout = [&](std::string_view s) { outBytes += s.size(); };
  o.onStderr = [&](std::string_view s) { errBytes += s.size(); };
  Process p = startOk(std::move(o));
  std::optional<ExitStatus> st = p.wait(withTimeout(background(), 60s));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_EQ(outBytes, 6000000u);
  EXPECT_EQ(errBytes, 6000000u);
}

TEST_F(ProcessTest, GrandchildHoldingTheOutputIsNotWaitedForBeyondTheGrace) {
  Sink out;
  ProcessOptions o = sh("sleep 300 & echo started");
  o.onStdout = out.writer();
  o.outputGrace = 200ms;
  // The grace counts from the shell's exit, which may come before wait():
  // measure from the start.
  const auto start = Clock::now();
  Process p = startOk(std::move(o));
  // The sleep outlives the shell; it must not outlive the test.
  const ScopeExit killAtEnd([&p] { p.kill(); });
  // A wait that held on for the sleep would end in the minute's limit.
  std::optional<ExitStatus> st = p.wait(withTimeout(background(), testutil::kHangLimit));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_EQ(out.str(), "started\n");
  EXPECT_GE(took, 200ms);
  // The leader is gone but the sleep still runs in its group.
  EXPECT_EQ(liveMembers(p.pid()), 1);
  EXPECT_TRUE(p.signalGroup(SIGKILL));
  EXPECT_TRUE(groupGone(p.pid()));
}

TEST_F(ProcessTest, WithoutGraceOutputIsReadUntilTheGroupIsStopped) {
  // Like a background command: its output counts until the last writer is
  // gone, and stopping the group from another thread ends the wait.
  Sink out;
  ProcessOptions o = sh("(sleep 0.3; echo late) & echo early");
  o.onStdout = out.writer();
  o.outputGrace = std::nullopt;
  Process p = startOk(std::move(o));
  ASSERT_TRUE(p.wait(background()));
  EXPECT_EQ(out.str(), "early\nlate\n");

  Sink out2;
  o = sh("sleep 100 & echo started");
  o.onStdout = out2.writer();
  o.outputGrace = std::nullopt;
  p = startOk(std::move(o));
  // Stop the group only once the shell itself has exited (seen without
  // reaping it), so that only the background sleep is left to stop.
  const pid_t shell = p.pid();
  auto shellExited = [shell] {
    siginfo_t info{};
    return ::waitid(P_PID, shell, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == shell;
  };
  std::thread stopper([&] {
    eventually([&] { return !out2.str().empty() && shellExited(); });
    killProcessGroup(p);
  });
  std::optional<ExitStatus> st = p.wait(withTimeout(background(), 20s));
  stopper.join();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << "the shell itself had exited normally";
  EXPECT_EQ(out2.str(), "started\n");
  EXPECT_TRUE(groupGone(p.pid()));
}

TEST_F(ProcessTest, TimeoutKillsTheWholeGroupAndKeepsTheOutput) {
  const auto start = Clock::now();
  RunOutput r = runWithTimeout(background(), sh("echo $$; sleep 100 & sleep 100"), 300ms);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.end, RunEnd::timedOut);
  EXPECT_EQ(r.failure(), "timed out");
  ASSERT_FALSE(r.output.empty());
  EXPECT_EQ(r.output.back(), '\n');
  const pid_t pid = std::stoi(r.output);
  EXPECT_GE(took, 300ms);
  // The background sleep was killed with the group instead of holding the pipe.
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(groupGone(pid));
}

TEST_F(ProcessTest, ContextEndStopsTheRun) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    ContextPtr ctx = cancel ? withCancel(background()) : withTimeout(background(), 100ms);
    // Cancelled once the child runs, as it says by a file.
    testutil::TempDir dir;
    const std::string started = (dir.path() / "started").string();
    std::thread canceller([&] {
      if (!cancel) return;
      eventually([&] { return ::access(started.c_str(), F_OK) == 0; });
      ctx->cancel();
    });
    // An end that went unnoticed would run into the time limit ("timed out").
    RunOutput r = runWithTimeout(ctx, sh("echo $$; : > '" + started + "'; sleep 100"), 60s);
    canceller.join();
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.end, RunEnd::cancelled);
    EXPECT_EQ(r.failure(), ctx->err());
    EXPECT_EQ(r.failure(), cancel ? "context canceled" : "context deadline exceeded");
    EXPECT_TRUE(groupGone(std::stoi(r.output)));
  }
}

TEST_F(ProcessTest, RunLimitedEndsTheGroupAsItsLimitsSay) {
  struct Case {
    GroupStop stop;
    bool toldFirst;  // the group saw a TERM before the KILL
  };
  for (const Case& c : {Case{GroupStop::kill, false}, Case{GroupStop::terminate, true}}) {
    SCOPED_TRACE(c.toldFirst ? "terminate" : "kill");
    Sink out;
    ProcessOptions o = sh("trap 'echo told; exit 0' TERM; echo $$; while :; do sleep 0.05; done");
    o.onStdout = out.writer();
    Expected<LimitedRun, StartError> run =
        runLimited(background(), std::move(o), {.limit = 300ms, .stop = c.stop, .grace = 2s});
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->end, RunEnd::timedOut);
    EXPECT_EQ(out.str().find("told") != std::string::npos, c.toldFirst) << out.str();
    EXPECT_TRUE(groupGone(run->process.pid()));
  }

  // A leader that exits in time leaves its group to the caller, reserved
  // until the process goes.
  Sink out;
  ProcessOptions o = sh("sleep 100 & echo $!");
  o.onStdout = out.writer();
  o.outputGrace = 100ms;  // the sleep keeps the output open
  Expected<LimitedRun, StartError> run = runLimited(background(), std::move(o), {.limit = 30s});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->end, RunEnd::exited);
  ASSERT_TRUE(run->status);
  EXPECT_TRUE(run->status->success());
  EXPECT_EQ(liveMembers(run->process.pid()), 1);
  run->process.kill();
  EXPECT_TRUE(groupGone(run->process.pid()));

  Expected<LimitedRun, StartError> failed =
      runLimited(background(), {.path = "/nonexistent/prog"}, {.limit = 1s});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "/nonexistent/prog: No such file or directory");
}

TEST_F(ProcessTest, WaitGivesUpOnContextAndTheChildLivesOnUntilKilled) {
  Process p = startOk({.path = "sleep", .args = {"100"}});
  ContextPtr ctx = withCancel(background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  // A wait that missed the cancel would see the sleep end (status, not nullopt).
  EXPECT_FALSE(p.wait(ctx));
  canceller.join();
  EXPECT_EQ(::kill(p.pid(), 0), 0);

  killProcessGroup(p);
  std::optional<ExitStatus> st = p.wait(background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "signal: terminated");
}

TEST_F(ProcessTest, KillGroupEscalatesWhenTerminateIsIgnored) {
  // The shell and its child both ignore SIGTERM; "ready" tells the test that
  // the trap is set before the group is signalled.
  Sink out;
  ProcessOptions o = sh("trap '' TERM; sleep 100 & echo ready; wait");
  o.onStdout = out.writer();
  Process p = startOk(std::move(o));
  ASSERT_TRUE(eventually([&] { return !out.str().empty(); }));
  const auto start = Clock::now();
  killProcessGroup(p);
  EXPECT_GE(Clock::now() - start, 300ms);
  std::optional<ExitStatus> st = p.wait(withTimeout(background(), 10s));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "signal: killed");
  EXPECT_TRUE(groupGone(p.pid()));
}

TEST_F(ProcessTest, DestructorKillsARunningGroupAndReaps) {
  pid_t pid;
  {
    Sink out;
    Process p = startOk({.path = "sh",
                         .args = {"-c", "sleep 100 & echo ready; sleep 100"},
                         .onStdout = out.writer()});
    pid = p.pid();
    eventually([&] { return !out.str().empty(); });
  }
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(groupGone(pid));

  // A moved-from or never-started Process does nothing.
  Process p = startOk({.path = "true"});
  Process q = std::move(p);
  EXPECT_EQ(p.pid(), -1);
  EXPECT_FALSE(p.wait(background()));
  EXPECT_FALSE(p.signalGroup(SIGTERM));
  killProcessGroup(p);
  ASSERT_TRUE(q.wait(background()));
}

// A child of its own session: what it moved into another group ("set -m")
// stays in its session, and what left the session with setsid keeps its
// marker; signalLeftovers and kill() reach both, whether the leader has
// exited or still runs.
TEST_F(ProcessTest, OwnSessionReachesWhatLeftTheGroupAndTheSession) {
  if (!testutil::executable("/usr/bin/setsid") || !testutil::executable("/bin/bash")) {
    GTEST_SKIP() << "needs bash and setsid";
  }
  testutil::TempDir tmp;
  const std::string pids = (tmp.path() / "pids").string();
  // Two leftovers, each writing its pid: one in a group of its own, one in a
  // session of its own; the leader waits for both, then does `then`.
  auto start = [&](const std::string& then) {
    ::unlink(pids.c_str());
    const std::string record = "sh -c 'echo $$ >> " + pids + "; exec sleep 300' </dev/null";
    return startOk(
        {.path = "/bin/bash",
         .args = {"-c", "set -m; " + record + " & setsid -f " + record + "\nuntil [ \"$(wc -l < " +
                            pids + " 2>/dev/null)\" = 2 ]; do sleep 0.01; done\n" + then},
         .ownSession = true});
  };
  auto written = [&] {
    std::vector<pid_t> out;
    std::istringstream lines(testutil::readAll(pids));
    for (long pid; lines >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
  };
  auto live = [](pid_t pid) {
    for (const testutil::ListedProcess& p : testutil::listProcesses()) {
      if (p.pid == pid) return !p.zombie;
    }
    return false;
  };
  auto gone = [&](const std::vector<pid_t>& list) {
    return eventually([&] { return std::none_of(list.begin(), list.end(), live); });
  };
  {
    Process p = start("exit 0");
    EXPECT_EQ(::getsid(p.pid()), p.pid());
    ASSERT_TRUE(p.wait(background()));
    const std::vector<pid_t> left = written();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NE(::getsid(left[0]), ::getsid(left[1]));  // one left the session
    // Both are reached; the exited leader is not counted.
    EXPECT_EQ(p.signalLeftovers(SIGTERM), 2u);
    EXPECT_TRUE(gone(left));
    EXPECT_EQ(p.signalLeftovers(SIGTERM), 0u);
  }
  {
    Process p = start("sleep 300");
    eventually([&] { return written().size() == 2; });
    const std::vector<pid_t> left = written();
    p.kill();
    ASSERT_TRUE(p.wait(background()));
    EXPECT_TRUE(gone(left));
  }
  // Without a session of its own only the group is reached, and not counted.
  Process q = startOk(sh("sleep 300 & exec sleep 300"));
  EXPECT_EQ(q.signalLeftovers(SIGKILL), 0u);
  ASSERT_TRUE(q.wait(background()));
  EXPECT_TRUE(groupGone(q.pid()));
}

TEST_F(ProcessTest, StdinPipe) {
  Sink out;
  Process p = startOk({.path = "cat", .stdinPipe = true, .onStdout = out.writer()});
  EXPECT_TRUE(p.writeStdin(background(), "one\n").ok());
  EXPECT_TRUE(p.writeStdin(background(), "two\n").ok());
  p.closeStdin();
  EXPECT_EQ(p.writeStdin(background(), "three\n").error(), "standard input is closed");
  ASSERT_TRUE(p.wait(background()));
  EXPECT_EQ(out.str(), "one\ntwo\n");

  // The reader is gone: an error, not a SIGPIPE that ends the test program.
  p = startOk({.path = "true", .stdinPipe = true});
  ASSERT_TRUE(p.wait(background()));
  EXPECT_EQ(p.writeStdin(background(), "x").error(), "Broken pipe");

  // A child that does not read: the write waits for room until ctx ends.
  p = startOk({.path = "sleep", .args = {"100"}, .stdinPipe = true});
  const std::string lots(4 << 20, 'z');
  ContextPtr ctx = withTimeout(background(), 100ms);
  // A missed deadline would block until the sleep ends ("Broken pipe").
  EXPECT_EQ(p.writeStdin(ctx, lots).error(), "context deadline exceeded");
}

TEST_F(ProcessTest, CommandOutput) {
  EXPECT_EQ(commandOutput(5s, "/bin/sh", {"-c", "printf '\\n  hi \\n'; echo err >&2; echo"}),
            "hi \nerr");
  EXPECT_EQ(commandOutput(5s, "/bin/sh", {"-c", "echo partial; exit 1"}), "");
  EXPECT_EQ(commandOutput(5s, "/nonexistent/prog", {}), "");
  EXPECT_EQ(commandOutput(200ms, "/bin/sh", {"-c", "echo slow; sleep 100"}), "");
  ContextPtr ended = withCancel(background());
  ended->cancel();
  EXPECT_EQ(commandOutput(ended, 5s, "/bin/echo", {"x"}), "");
}

// Many runs at once from several threads; meant for TSan.
TEST_F(ProcessTest, ConcurrentRuns) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string word = std::to_string(t * 100 + i);
        RunOutput r = runWithTimeout(background(), {.path = "cat", .stdinData = word}, 30s);
        if (r.failure() == std::nullopt && r.output == word) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 20);
}

}  // namespace
}  // namespace lumivar
