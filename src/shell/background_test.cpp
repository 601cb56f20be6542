#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "shell/shell_tool.h"
#include "testing/lock_util.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using testutil::readAll;
using testutil::ShellFixture;
namespace fs = std::filesystem;

const std::string kDoneLine = "[Lumivar] 后台命令已结束，退出码 ";

std::string str(const Result& r, const char* key) {
  const json::Value* v = r.find(key);
  return v && v->asString() ? *v->asString() : "<missing " + std::string(key) + ">";
}

pid_t pidOf(const Result& r) { return static_cast<pid_t>(*r.find("pid")->toDouble()); }

// Waits until the log's completion line is there; returns the log.
std::string waitForEnd(const std::string& log) {
  testutil::eventually([&] { return readAll(log).find(kDoneLine) != std::string::npos; });
  return readAll(log);
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class BackgroundTest : public ::testing::Test {
 protected:
  BackgroundTest() : f_("/bin/bash"), tool_(f_.files(), f_.data()) {}
  ShellFixture f_;
  ShellTool tool_;
};

TEST_F(BackgroundTest, ReturnsAtOnceAndLogsUntilTheCompletionLine) {
  // The command waits (a minute at most) for a file that the test creates only
  // after the start returned, so a start that waited for the command would
  // find it finished.
  const std::string gate = f_.root() + "/gate";
  Result r = tool_.startBackground(background(), "s",
                                   "echo first; n=0; until [ -e " + shellQuote(gate) +
                                       " ] || [ $n -ge 1200 ]; do sleep 0.05; n=$((n+1)); done; "
                                       "echo second >&2; cd /tmp; exit 5");
  EXPECT_TRUE(*r.find("background")->asBool());
  const pid_t pid = pidOf(r);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the command ended before the start returned";
  EXPECT_EQ(::getpgid(pid), pid);
  const std::string log = str(r, "log_file");
  EXPECT_EQ(readAll(log).find(kDoneLine), std::string::npos);
  testutil::writeAll(gate, "");
  EXPECT_TRUE(std::regex_match(log, std::regex(f_.data() + "/logs/background-[0-9]{8}-[0-9]{6}-"
                                                           "[0-9a-f]{6}\\.log")))
      << log;
  EXPECT_EQ(
      fileSize(log) >= 0 ? (fs::status(log).permissions() & fs::perms::all) : fs::perms::unknown,
      fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(f_.data() + "/logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(str(r, "cwd"), f_.project());
  const std::string id = std::to_string(pid);
  EXPECT_EQ(str(r, "note"),
            "命令在后台运行。用 mac_read 读取 log_file 查看输出；结束它可运行 kill " + id +
                "（连同子进程：kill -- -" + id + "）。");

  EXPECT_EQ(waitForEnd(log), "first\nsecond\n" + kDoneLine + "5\n");
  // Reaped once it has ended, not only at the next start: no zombie is left.
  EXPECT_TRUE(testutil::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  // A background cd leaves the scope where it was.
  EXPECT_EQ(f_.files()->WorkingDirectory("s"), f_.project());
}

TEST_F(BackgroundTest, EightAtMostAndAKilledOneFreesItsSlot) {
  std::vector<Result> started;
  for (int i = 0; i < kMaxBackground; ++i)
    started.push_back(tool_.startBackground(background(), "s", "sleep 60"));
  try {
    tool_.startBackground(background(), "s", "true");
    FAIL() << "a ninth command started";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.Code, "too_many_background");
    EXPECT_EQ(e.Message, "已经有 8 个后台命令在运行。请先结束不需要的（kill <pid>）。");
  }
  // kill -- -pid from a later foreground command ends the group.
  const std::string victim = std::to_string(pidOf(started[0]));
  Result k = tool_.run(background(), "s", "kill -- -" + victim, 10s);
  EXPECT_EQ(*k.find("exit_code")->toDouble(), 0.0);
  EXPECT_EQ(waitForEnd(str(started[0], "log_file")), kDoneLine + "-1\n");
  // The slot is given back just after the completion line is written, so the
  // start is retried until the slot is free.
  Result again;
  ASSERT_TRUE(testutil::eventually([&] {
    try {
      again = tool_.startBackground(background(), "s", "sleep 60");
      return true;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.Code, "too_many_background");
      return false;
    }
  }));

  // Quitting stops the rest (a stop that only waited would see "sleep 60"
  // end by itself, with exit code 0); every log gets its completion line.
  tool_.StopBackground();
  started.push_back(again);
  for (size_t i = 1; i < started.size(); ++i) {
    const std::string log = str(started[i], "log_file");
    EXPECT_EQ(readAll(log), kDoneLine + "-1\n") << log;
    EXPECT_NE(::kill(pidOf(started[i]), 0), 0);
  }
}

TEST_F(BackgroundTest, ConcurrentStartsNeverExceedTheLimit) {
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      try {
        tool_.startBackground(background(), "s", "sleep 60");
        ++ok;
      } catch (const ToolError& e) {
        if (e.Code == "too_many_background") ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kMaxBackground);
  EXPECT_EQ(refused.load(), 12 - kMaxBackground);
  tool_.StopBackground();
}

TEST_F(BackgroundTest, EndlessOutputStopsNearTheCapButTheCompletionLineFollows) {
  // Endless lines, in rounds of 1 MiB; after each round the command notes in
  // a file of its own that the round went out. Lines of 32 bytes keep every
  // write of yes and head, and every read of the pipe, to whole lines.
  const std::string line = "endless output line, 32 bytes..";
  constexpr int64_t kRoundLines = 32768;
  const int64_t roundBytes = kRoundLines * static_cast<int64_t>(line.size() + 1);
  const std::string rounds = f_.root() + "/rounds";
  Result r =
      tool_.startBackground(background(), "s",
                            "while :; do yes '" + line + "' | head -n " +
                                std::to_string(kRoundLines) + "; echo >> '" + rounds + "'; done");
  const auto written = [&] {
    const std::string text = readAll(rounds);
    return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) * roundBytes;
  };
  const std::string log = str(r, "log_file");
  // Once the command has written twice the cap, the log has taken every write
  // up to the cap: the pipe between them holds far less than the cap.
  const pid_t pid = pidOf(r);
  ASSERT_TRUE(testutil::eventually([&] { return written() >= 2 * kLogCap; }));
  const int64_t capped = fileSize(log);
  ASSERT_GE(capped, kLogCap);
  EXPECT_LT(capped, kLogCap + 1048576);  // the write crossing the cap, no more
  EXPECT_EQ(::kill(pid, 0), 0);          // still running, its writes dropped
  const int64_t before = written();
  ASSERT_TRUE(testutil::eventually([&] { return written() >= before + kLogCap; }));
  EXPECT_EQ(fileSize(log), capped);

  tool_.StopBackground();
  const std::string text = readAll(log);
  EXPECT_EQ(static_cast<int64_t>(text.size()), capped + static_cast<int64_t>(kDoneLine.size()) + 3);
  EXPECT_TRUE(text.ends_with("\n" + line + "\n" + kDoneLine + "-1\n"));
}

TEST_F(BackgroundTest, DestroyingTheToolStopsItsCommands) {
  pid_t pid = 0;
  std::string log;
  {
    ShellTool tool(f_.files(), f_.data());
    Result r = tool.startBackground(background(), "s", "sleep 60 & sleep 60");
    pid = pidOf(r);
    log = str(r, "log_file");
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(readAll(log), kDoneLine + "-1\n");
}

// A command still running when the background commands are stopped takes
// with it what it moved into groups or sessions of its own.
TEST_F(BackgroundTest, StoppingReachesWhatLeftTheCommandsGroup) {
  LUMIVAR_REQUIRE_PEER("/usr/bin/setsid");
  const std::string pids = f_.root() + "/pids";
  const std::string record = "sh -c 'echo $$ >> " + pids + "; exec sleep 300' > /dev/null 2>&1";
  Result r = tool_.startBackground(background(), "s",
                                   "set -m; " + record + " &\nsetsid " + record + " &\nsleep 300");
  const std::string log = str(r, "log_file");
  ASSERT_TRUE(testutil::eventually([&] {
    const std::string written = readAll(pids);
    return std::count(written.begin(), written.end(), '\n') == 2;
  }));
  std::vector<pid_t> left;
  std::istringstream lines(readAll(pids));
  for (long pid; lines >> pid;) left.push_back(static_cast<pid_t>(pid));
  tool_.StopBackground();
  EXPECT_EQ(waitForEnd(log), kDoneLine + "-1\n");
  for (const pid_t pid : left) {
    EXPECT_TRUE(testutil::eventually([&] {
      for (const testutil::ListedProcess& p : testutil::listProcesses()) {
        if (p.pid == pid) return p.zombie;  // an orphan's zombie waits for init
      }
      return true;
    })) << pid;
  }
}

TEST(BackgroundNoDataTest, WithoutADataDirectoryTheLogCannotBeCreated) {
  ShellFixture f("/bin/bash");
  ShellTool tool(f.files(), "");
  try {
    tool.startBackground(background(), "s", "true");
    FAIL() << "started without a log";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.Code, "io_error");
    EXPECT_EQ(e.Message.rfind("无法创建日志文件：", 0), 0u);
  }
}

}  // namespace
}  // namespace lumivar
