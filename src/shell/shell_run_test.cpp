#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "shell/shell_script.h"
#include "shell/shell_tool.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using testutil::ShellFixture;
namespace fs = std::filesystem;

std::string str(const Result& r, const char* key) {
  const json::Value* v = r.find(key);
  return v && v->asString() ? *v->asString() : "<missing " + std::string(key) + ">";
}

int64_t integer(const Result& r, const char* key) {
  const json::Value* v = r.find(key);
  return v && v->toDouble() ? static_cast<int64_t>(*v->toDouble()) : INT64_MIN;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Alive and not a zombie: an orphan's zombie waits for init, which may be slow.
bool running(pid_t pid) {
  for (const testutil::ListedProcess& p : testutil::listProcesses()) {
    if (p.pid == pid) return !p.zombie;
  }
  return false;
}

class RunTest : public ::testing::TestWithParam<std::string> {
 protected:
  RunTest() : f_(GetParam()), tool_(f_.files(), f_.data()) {
    f_.startup(".profile", "export LUMI_PROFILE=1\n");
    f_.startup(".zprofile", "export LUMI_PROFILE=1\n");
  }
  Result run(const std::string& scope, const std::string& cmd, Duration limit = 20s) {
    return tool_.run(background(), scope, cmd, limit);
  }

  ShellFixture f_;
  ShellTool tool_;
};

TEST_P(RunTest, WorkingDirectoryFollowsTheCommandWithinItsScope) {
  Result r = run("a", "pwd && cd /tmp && echo moved");
  EXPECT_EQ(str(r, "output"), f_.project() + "\nmoved\n");
  EXPECT_EQ(integer(r, "exit_code"), 0);
  EXPECT_EQ(r.find("ok")->asBool() != nullptr && *r.find("ok")->asBool(), true);
  EXPECT_EQ(r.find("output_truncated"), nullptr);
  EXPECT_EQ(r.find("timed_out"), nullptr);
  EXPECT_GE(integer(r, "duration_ms"), 0);
  const std::string tmp = fs::canonical("/tmp").string();
  EXPECT_EQ(str(r, "cwd"), tmp);
  EXPECT_EQ(str(run("a", "pwd"), "output"), tmp + "\n");
  EXPECT_EQ(str(run("b", "pwd"), "output"), f_.project() + "\n");
  // Relative paths of the file tools follow too.
  EXPECT_EQ(f_.files()->Resolve("a", "x.txt"), tmp + "/x.txt");
  // The login environment with the helper's additions reaches the command.
  EXPECT_EQ(str(run("b", "echo $LUMI_PROFILE $PAGER $LUMIVAR_HELPER"), "output"), "1 cat 1\n");
}

TEST_P(RunTest, CommandThatDeletesItsWorkingDirectoryFallsBackToTheDefault) {
  EXPECT_EQ(str(run("s", "mkdir gone && cd gone"), "cwd"), f_.project() + "/gone");
  Result r = run("s", "rmdir \"$PWD\"");
  EXPECT_EQ(integer(r, "exit_code"), 0);
  EXPECT_EQ(str(r, "cwd"), f_.project());
  EXPECT_EQ(str(run("s", "pwd"), "output"), f_.project() + "\n");
}

TEST_P(RunTest, VanishedDirectoryInTheScriptFallsBackToHome) {
  // The cd line of the wrapper, for a directory gone between plan and start.
  const std::string gone = f_.root() + "/it's gone";
  const TempFile s(writeScript(script("pwd", gone, std::nullopt)));
  std::string out;
  ProcessOptions o = tool_.command(background(), s.path(), gone);
  o.mergeOutput = true;
  o.onStdout = [&out](std::string_view c) { out.append(c); };
  auto p = Process::start(std::move(o));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->wait(background()).has_value());
  EXPECT_EQ(out, f_.home() + "\n");
}

TEST_P(RunTest, DirectoryWithASingleQuoteInItsName) {
  const std::string odd = f_.project() + "/it's \"odd\" $HOME";
  fs::create_directories(odd);
  Result r = run("q", "cd " + shellQuote(odd) + " && touch here");
  EXPECT_EQ(str(r, "cwd"), odd);
  EXPECT_TRUE(fs::exists(odd + "/here"));
  EXPECT_EQ(str(run("q", "pwd"), "output"), odd + "\n");
}

TEST_P(RunTest, ExitCodesAndSignals) {
  struct Case {
    const char* command;
    int64_t want;
  };
  for (const Case& c : {Case{"exit 3", 3}, Case{"false", 1}, Case{"echo fine", 0},
                        Case{"kill -9 $$", -1}, Case{"no-such-program-here", 127}}) {
    Result r = run("e", c.command);
    EXPECT_EQ(integer(r, "exit_code"), c.want) << c.command;
    EXPECT_TRUE(*r.find("ok")->asBool());
  }
  // Both streams arrive in the one output, in the order written.
  EXPECT_EQ(str(run("e", "echo out; echo err >&2; echo out2"), "output"), "out\nerr\nout2\n");
}

TEST_P(RunTest, TimeLimitStopsTheCommandAndEverythingItStarted) {
  const std::string pidFile = f_.root() + "/child.pid";
  const auto start = Clock::now();
  Result r = run("t", "sleep 30 & echo $! > " + shellQuote(pidFile) + "; echo begun; sleep 5", 1s);
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(integer(r, "exit_code"), -1);
  EXPECT_EQ(str(r, "timed_out"),
            "命令超过 1 秒，已经结束。长时间运行的程序请用 run_in_background=true。");
  EXPECT_EQ(str(r, "output"), "begun\n");
  EXPECT_GE(integer(r, "duration_ms"), 1000);
  const pid_t child = static_cast<pid_t>(std::stol(testutil::readAll(pidFile)));
  testutil::eventually([&] { return !alive(child); });
}

TEST_P(RunTest, OutputHeldOpenByALeftoverChildDelaysTheResultByTheGraceOnly) {
  const std::string pidFile = f_.root() + "/holder.pid";
  const auto start = Clock::now();
  // Had the result waited for the holder, the minute's limit would end the
  // command, or the holder would be gone by the time the result came.
  Result r = run("g", "sleep 120 & echo $! > " + shellQuote(pidFile) + "; echo done", 60s);
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_EQ(*r.find("exit_code")->toDouble(), 0.0);
  EXPECT_EQ(str(r, "output"), "done\n");
  // Once the result is back, what the command left running is stopped.
  const pid_t holder = static_cast<pid_t>(std::stol(testutil::readAll(pidFile)));
  EXPECT_TRUE(testutil::eventually([&] { return !alive(holder); }));
}

TEST_P(RunTest, LeftoversAreStoppedEvenWhenTheyIgnoreTerminateAndHoldNoOutput) {
  const std::string pidFile = f_.root() + "/leftover.pid";
  Result r = run("l",
                 "(trap '' TERM; exec sleep 120) > /dev/null 2>&1 & echo $! > " +
                     shellQuote(pidFile) + "; echo done",
                 60s);
  EXPECT_EQ(*r.find("exit_code")->toDouble(), 0.0);
  EXPECT_EQ(str(r, "output"), "done\n");
  const pid_t leftover = static_cast<pid_t>(std::stol(testutil::readAll(pidFile)));
  EXPECT_TRUE(testutil::eventually([&] { return !alive(leftover); }));
}

// Whatever a command leaves running is stopped when it ends, also what left
// its process group ("set -m" jobs) or its session (setsid), and the result
// says so, pointing to run_in_background. Each leftover writes its pid first.
TEST_P(RunTest, LeftoversAreStoppedWhereverTheyWentAndTheResultSaysSo) {
  LUMIVAR_REQUIRE_PEER("/usr/bin/setsid");
  const std::string pids = f_.root() + "/pids";
  const std::string sleeper = f_.root() + "/sleeper.sh";
  testutil::writeAll(sleeper, "echo $$ >> \"$1\"; exec sleep 300\n");
  // Its output is not the shell's, so that no case waits for the grace.
  const std::string leave =
      "sh " + shellQuote(sleeper) + " " + shellQuote(pids) + " > /dev/null 2>&1";
  // Waits until the leftover has written its pid, so that it is where the
  // case puts it before the shell ends.
  const std::string settled = "\nwhile [ ! -s " + shellQuote(pids) + " ]; do sleep 0.01; done";
  struct Case {
    std::string command;
    bool bashOnly;
  };
  const Case cases[] = {
      {"set -m; " + leave + " &" + settled, true},
      {"nohup " + leave + " &" + settled, false},
      {leave + " & disown" + settled, false},
      {"( (" + leave + " &) & )" + settled, false},
      // Detached before the shell ends: found by the marker outside the session.
      {"setsid " + leave + " &" + settled, false},
      {"setsid -f " + leave + settled, false},
      // Not yet detached when the shell ends, and detaching too late.
      {"(sleep 0.3; exec setsid " + leave + ") > /dev/null 2>&1 &", false},
  };
  for (const Case& c : cases) {
    if (c.bashOnly && GetParam() != "/bin/bash") continue;
    fs::remove(pids);
    Result r = run("l", c.command);
    EXPECT_EQ(integer(r, "exit_code"), 0) << c.command;
    EXPECT_THAT(str(r, "note"), ::testing::StartsWith("命令结束时还有 ")) << c.command;
    EXPECT_THAT(str(r, "note"), ::testing::HasSubstr("run_in_background=true")) << c.command;
    // The late case has its sh and its sleep left; each other case one.
    if (c.command.find("sleep 0.3") == std::string::npos) {
      EXPECT_THAT(str(r, "note"), ::testing::StartsWith("命令结束时还有 1 个")) << c.command;
    }
    // The late one never gets to write its pid: the fixture checks for it.
    const std::string written = fs::exists(pids) ? testutil::readAll(pids) : "";
    if (!written.empty()) {
      const pid_t pid = static_cast<pid_t>(std::stol(written));
      EXPECT_TRUE(testutil::eventually([&] { return !running(pid); })) << c.command;
    }
  }
  // A command that leaves nothing gets no note.
  EXPECT_EQ(run("l", "sleep 0.1 & wait").find("note"), nullptr);
}

TEST_P(RunTest, CancelledJobStopsTheCommandAndKeepsTheDirectoryItReached) {
  fs::create_directories(f_.project() + "/sub");
  // The job is cancelled once the shell has reached the folder; a cancel that
  // went unnoticed would let the sleep finish and the run return normally.
  const std::string reached = f_.root() + "/reached";
  ContextPtr ctx = withCancel(background());
  std::thread canceller([&] {
    testutil::eventually([&] { return fs::exists(reached); });
    ctx->cancel();
  });
  EXPECT_THROW(tool_.run(ctx, "c", "cd sub && : > " + shellQuote(reached) + " && sleep 30", 60s),
               Cancelled);
  canceller.join();
  // bash runs its exit trap when terminated; zsh does not, and then the
  // scope keeps the directory it had.
  const std::string want = GetParam() == "/bin/bash" ? f_.project() + "/sub" : f_.project();
  EXPECT_EQ(f_.files()->WorkingDirectory("c"), want);
}

TEST_P(RunTest, HugeOutputKeepsHeadAndTail) {
  // About 96 MB of numbered lines.
  Result r = run("o", "seq 1 12000000", 120s);
  EXPECT_EQ(integer(r, "exit_code"), 0);
  ASSERT_NE(r.find("output_truncated"), nullptr);
  EXPECT_TRUE(*r.find("output_truncated")->asBool());
  const std::string out = str(r, "output");
  EXPECT_EQ(out.rfind("1\n2\n3\n4\n", 0), 0u);
  EXPECT_TRUE(out.ends_with("11999999\n12000000\n"));
  EXPECT_LT(out.size(), 40000u);
}

INSTANTIATE_TEST_SUITE_P(Shells, RunTest, ::testing::Values("/bin/bash", "/bin/zsh"),
                         [](const auto& info) { return info.param.substr(5); });

}  // namespace
}  // namespace lumivar
