// Start-up and input hardening of the real binary: outside text in the log
// and in errors, proxies, stop signals and the helper's own files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/http_peer.h"
#include "testing/lock_util.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Puts the real helper in awkward start-up and input conditions and judges it from outside, by its
// results, standard error, log and exit status. Each test runs its own local service and points
// one or more helpers at it. Before a signal is sent, the test waits for a sign that the helper
// has reached the stage in question, since an earlier signal would exercise a different path. The
// loops over signals share one service but make a new temporary directory and helper on each pass.
TEST(Hardening, HugeToolNameWithALineEndStaysOneBoundedLine) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait)) << helper.stderrText();
  // The filler is 1 << 20 = 1,048,576 characters. After it come a line end and text shaped like a
  // log entry, so a name logged as it stands would swell the log and also add a false second
  // entry.
  const std::string tool =
      "mac_" + std::string(1 << 20, 'x') + "\n2026-01-01 00:00:00 agent stopped: auth";
  std::string id = service.submit(json::Value(json::Object{{"tool", tool}}));
  auto result = service.waitResult(id, kWait);
  ASSERT_TRUE(result);
  EXPECT_EQ(str(*result, "code"), "unsupported_tool");
  const std::string error = str(*result, "error");
  // The error has to cut the name, which alone is over a million bytes, yet keep enough of its
  // start to be recognised.
  EXPECT_LT(error.size(), 1000u);
  EXPECT_THAT(error, HasSubstr("不支持 mac_xxx"));
  EXPECT_THAT(error, Not(HasSubstr("\n")));

  // The job's line is written before its result is sent.
  const std::string log = helper.logText();
  EXPECT_LT(log.size(), 10000u);
  std::istringstream in(log);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .*)");
  int jobLines = 0;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_match(line, stamp)) << line.substr(0, 80);
    // The text after the line end carries a valid time stamp of its own, so the pattern above
    // would accept it as a line. Only this check would notice it.
    EXPECT_THAT(line, Not(HasSubstr("agent stopped: auth")));
    if (line.find(" job mac_x") != std::string::npos) {
      ++jobLines;
      EXPECT_LT(line.size(), 600u);
    }
  }
  EXPECT_EQ(jobLines, 1) << log.substr(0, 400);
}

TEST(Hardening, LocalTestModeIgnoresProxies) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testutil::closedPort());
  // The child inherits the test runner's environment, so the no_proxy names are set here too: an
  // exception inherited from there could hide that a proxy setting was being obeyed.
  Helper helper(&service, tmp,
                {.env = {{"http_proxy", dead},
                         {"HTTP_PROXY", dead},
                         {"all_proxy", dead},
                         {"ALL_PROXY", dead},
                         {"no_proxy", ""},
                         {"NO_PROXY", ""}}});
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait)) << helper.stderrText();
  EXPECT_THAT(helper.stderrText(), Not(HasSubstr("pair failed")));
}

TEST(Hardening, StopSignalsEndTheStartUpQuietly) {
  LocalService service(quickTakes());
  service.start();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    // Waiting for the pairing code on a standard input that stays open.
    Helper helper(&service, tmp, {.stdinOpen = true});
    // The logs folder is made just before the code is read, with no wait in
    // between: a signal from here on finds the start-up at the read or
    // entering it, and both must end it quietly.
    const auto until = Clock::now() + kWait;
    while (!std::filesystem::exists(helper.dataDir() / "logs") && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(helper.dataDir() / "logs")) << "no logs folder made";
    helper.signal(sig);
    auto status = helper.waitExit(10s);
    ASSERT_TRUE(status) << "still waiting for the code";
    EXPECT_TRUE(status->success());
    EXPECT_EQ(helper.stderrText(), "");
  }
}

TEST(Hardening, StopSignalEndsTheLockWait) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper first(&service, tmp);
  ASSERT_TRUE(first.waitStderr("[ui] connected: true", kWait));
  Helper second(&service, tmp, {.dataDir = tmp.path() / "second"});
  // The second helper says once that it waits for the first one's lock.
  const auto until = Clock::now() + kWait;
  while (second.logText().find("waiting for the lock another helper holds") == std::string::npos &&
         Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(second.logText(), HasSubstr("waiting for the lock another helper holds"));
  second.signal(SIGTERM);
  auto status = second.waitExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // Had the lock wait run its 6 s, it would have said so in the log.
  EXPECT_THAT(second.logText(), Not(HasSubstr("another helper is already running")));
}

TEST(Hardening, SighupAndSigintStopTheConnectedHelperAndItsChildren) {
  LocalService service(quickTakes());
  service.start();
  for (int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    Helper helper(&service, tmp);
    ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait));
    // The 300 s sleep outlasts the 60 s allowed for the helper's exit, so the child cannot be gone
    // merely because it finished.
    std::string id =
        service.submit(job("mac_bash", {{"command", "sleep 300"}, {"run_in_background", true}},
                           "s1", {{"mode", "bypassPermissions"}}));
    auto result = service.waitResult(id, kWait);
    ASSERT_TRUE(result);
    const json::Value* pid = result->find("pid");
    ASSERT_TRUE(pid && pid->asNumber()) << json::marshal(*result);
    const pid_t child = static_cast<pid_t>(std::stol(pid->asNumber()->text));
    // A negative pid addresses a process group, and signal 0 delivers nothing but reports whether
    // the group exists. Success here shows that the reported pid does lead a group, which gives
    // the same call after the exit its meaning.
    ASSERT_EQ(::kill(-child, 0), 0);
    helper.signal(sig);
    auto status = helper.waitExit(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_THAT(helper.logText(), HasSubstr("agent stopped: stopped"));
    // The background command's process group is gone (init reaps it soon).
    EXPECT_TRUE(testutil::eventually([&] { return ::kill(-child, 0) != 0; }));
  }
}

}  // namespace
}  // namespace lumivar::e2e
