// The job engine end to end: start-up modes, pairing, the take loop, the
// heartbeat, reporting and shutdown of the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(StartUp, VersionAndArguments) {
  Finished v = runHelper({"--version"});
  EXPECT_EQ(v.out, "Lumivar Mac helper 13.0.0 (protocol 13, darwin/amd64)\n");
  EXPECT_TRUE(v.status.success());

  // Exact, whole-argument matching; "-psn_…" (5 bytes or more) is dropped first.
  Finished psn = runHelper({"-psn"});
  EXPECT_EQ(psn.err, "未知的启动参数。\n");
  EXPECT_TRUE(psn.status.success());
  // A normal start: it installs into and pairs from this home folder.
  TempDir home;
  Finished psnLong =
      runHelper({"-psn_123"}, "",
                {{"HOME", home.path().string()}, {"TMPDIR", home.path().string()}});
  EXPECT_THAT(psnLong.err, Not(HasSubstr("未知的启动参数")));
  for (auto args : std::vector<std::vector<std::string>>{{"--VERSION"},
                                                         {"--version", "x"},
                                                         {"--pair-local", "5000", "extra"},
                                                         {"--self-test", "1"}}) {
    EXPECT_EQ(runHelper(args).err, "未知的启动参数。\n") << args[0];
  }
  Finished self = runHelper({"--self-test"});
  auto report = json::tryParse(self.out);
  ASSERT_TRUE(report) << self.out;
  EXPECT_EQ(str(*report, "version"), "13.0.0");
  EXPECT_EQ(report->find("protocol")->asNumber()->text, "13");
}

TEST(StartUp, LocalTestModeRefusals) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  std::map<std::string, std::string> env = {{"LUMIVAR_DATA_DIR", (tmp.path() / "d").string()},
                                            {"LUMIVAR_HEADLESS", "1"}};
  // Ports below 1024 or above 65535 end silently.
  for (std::string port : {"80", "70000", "abc"}) {
    // The code on stdin is valid, so the port alone is what ends these runs.
    Finished f = runHelper({"--pair-local", port}, service.code() + "\n", env);
    EXPECT_EQ(f.err, "") << port;
    EXPECT_TRUE(f.status.success());
  }
  std::string port = std::to_string(service.port());
  // A code of the wrong form gets its own message, unlike the 24 characters below, which pass the
  // form check and are refused as a code that is no longer valid.
  Finished bad = runHelper({"--pair-local", port}, "short\n", env);
  EXPECT_EQ(bad.err, "pair failed: invalid code\n");
  Finished wrong = runHelper({"--pair-local", port}, std::string(24, 'x') + "\n", env);
  EXPECT_EQ(wrong.err, "pair failed: 连接码已失效，请回到 Lumivar 网页重新连接。\n");
  // The code sent next is the right one, so the message can only come from the injected status.
  service.inject("device/pair", Injection{.status = 503});
  Finished down = runHelper({"--pair-local", port}, service.code() + "\n", env);
  EXPECT_EQ(down.err, "pair failed: Lumivar 暂时无法连接（HTTP 503）。\n");
}

// Without the headless UI a build whose platform has no AppKit cannot show the
// menu bar: the reason goes to the log and to the student, the agent stops
// and the process ends with status 0.
TEST(StartUp, AMenuBarThatCannotStartEndsTheRun) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_HEADLESS", "0"}}});
  auto exit = helper.waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  EXPECT_THAT(helper.logText(), HasSubstr("menu bar unavailable: "));
  EXPECT_THAT(helper.stderrText(), HasSubstr("Lumivar 助手无法显示菜单栏图标："));
}

TEST(Engine, PairsWithBomAndSpacesAndAnswersUnknownTools) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  // Only the first line counts, without the byte order mark and the blanks around the code. If any
  // of these were kept, pairing would fail and the connected line would never appear.
  Helper helper(&service, tmp, {.stdinText = "\xEF\xBB\xBF  " + service.code() + " \t\nignored"});
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait)) << helper.stderrText();
  std::string id = service.submit(json::Value(json::Object{{"tool", "mac_foo"}}));
  auto result = service.waitResult(id, kWait);
  ASSERT_TRUE(result);
  EXPECT_EQ(
      json::marshal(*result),
      R"({"code":"unsupported_tool","error":"这个版本的 Mac 助手不支持 mac_foo。请在 Lumivar 网页下载最新助手。","ok":false})");
  // The take request names the protocol and the platform.
  auto takes = service.received("device/take");
  ASSERT_FALSE(takes.empty());
  ASSERT_TRUE(takes[0].json);
  EXPECT_EQ(json::marshal(*takes[0].json->find("version")), "13");
  EXPECT_EQ(str(*takes[0].json, "platform"), "macos");
  EXPECT_EQ(str(*takes[0].json, "arch"), "amd64");
  EXPECT_THAT(helper.logText(), HasSubstr("connected helper running (127.0.0.1:"));
  EXPECT_THAT(helper.logText(), HasSubstr("job mac_foo default ok=false"));
}

TEST(Engine, SevenJobsWhileSixAreUnreported) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait));
  // Each result is held at the service for 2 s: the six slots stay busy.
  service.inject("device/result", Injection{.status = 200, .count = 6, .delay = 2000ms});
  for (int i = 0; i < 7; ++i) {
    service.submit(
        json::Value(json::Object{{"tool", "mac_foo"}, {"id", "job" + std::to_string(i)}}));
  }
  ASSERT_TRUE(service.waitResult("job6", kWait));
  // Results are compared by arrival. If the first came at 100 ms, its answer left at 2100 ms, so
  // the seventh must not arrive before 2050 ms; the 50 ms allow for timing differences.
  auto results = service.received("device/result");
  ASSERT_GE(results.size(), 7u);
  // The seventh result comes after one of the held ones was answered.
  EXPECT_GE(results[6].time + 50ms, results[0].time + 2000ms);
}

TEST(Engine, DuplicateOfARunningJobIsIgnored) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  // The begin notice is held, so the first job is still running when the
  // same id is offered again.
  service.inject("device/begin", Injection{.status = 200, .body = "{}", .delay = 2000ms});
  // The id is fixed so that it can be offered twice, and the tool is one that sends a begin
  // notice, which the delay above holds back.
  service.submit(job("device_rules", {{"action", "list"}}, "s1", {{"id", "dup"}}));
  ASSERT_TRUE(service.waitReceived("device/begin", 1, kWait));
  // The second offer names another tool on purpose: if it ran, it would report unsupported_tool
  // instead of the rule list, and the check below would tell the two apart.
  service.queueRawTake(R"({"job":{"id":"dup","tool":"mac_foo"}})");
  // Shows that the helper still takes and finishes new work after the repeated offer.
  std::string after = service.submit(job("device_rules", {{"action", "list"}}));
  ASSERT_TRUE(service.waitResult(after, kWait));
  ASSERT_TRUE(service.waitResult("dup", kWait));
  // Once the helper has exited (it finishes its jobs first), nothing more can come.
  helper.signal(SIGTERM);
  ASSERT_TRUE(helper.waitExit());
  size_t dup = 0;
  // Counts what was received rather than what is stored per id, so that a second report would show
  // up.
  for (const auto& r : service.received("device/result")) {
    if (r.json && str(*r.json, "id") == "dup") {
      ++dup;
      EXPECT_EQ(json::marshal(*r.json->find("result")), R"({"ok":true,"rules":[]})");
    }
  }
  EXPECT_EQ(dup, 1u);
}

TEST(Engine, HeartbeatListsRunningJobsAndProjectFolderIsNull) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  // No job has been submitted and no folder chosen, so this beat shows the idle form: the folder
  // is sent as null rather than left out, and the job list is empty.
  ASSERT_TRUE(service.waitReceived("device/heartbeat", 1, kWait));
  auto beat = service.received("device/heartbeat")[0];
  ASSERT_TRUE(beat.json);
  EXPECT_EQ(json::marshal(*beat.json), R"({"folder":null,"jobs":[]})");
  EXPECT_EQ(beat.authorization, "Bearer " + service.token());
}

TEST(Engine, HeartbeatAuthLossEndsTheHelper) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait));
  // Repeated 100 times so that a retry would not meet a normal answer. Losing authorization is an
  // orderly end, hence the success status below.
  service.inject("device/heartbeat", Injection{.status = 401, .count = 100});
  auto status = helper.waitExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_THAT(helper.logText(), HasSubstr("agent stopped: auth"));
}

TEST(Engine, TooLargeResultIsReplacedOnce) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  service.inject("device/result", Injection{.status = 413});
  std::string id = service.submit(json::Value(json::Object{{"tool", "mac_foo"}}));
  // The first request is the refused result. The second must carry the same id with a short
  // failure in place of the original result, so the job still settles.
  ASSERT_TRUE(service.waitReceived("device/result", 2, kWait));
  auto sent = service.received("device/result");
  ASSERT_TRUE(sent[1].json);
  EXPECT_EQ(
      json::marshal(*sent[1].json),
      R"({"id":")" + id +
          R"(","result":{"code":"too_large","error":"结果超过了 Lumivar 的传输上限。请缩小范围后重试（例如用 offset/limit 分段读取）。","ok":false}})");
}

TEST(Engine, TakeFailuresBackOffLinearly) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  // Injected before the helper starts, so that its very first take already fails.
  service.inject("device/take", Injection{.status = 500, .count = 3});
  Helper helper(&service, tmp);
  ASSERT_TRUE(service.waitReceived("device/take", 4, kWait));
  auto takes = service.received("device/take");
  // Four takes give three pauses, which grow by a second each: takes at about 0, 1, 3 and 6 s. The
  // bounds below are 100 ms lower to allow for timing, and there is no upper bound, so a slow
  // machine does not fail the test.
  auto gap = [&](int i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(takes[i + 1].time - takes[i].time);
  };
  EXPECT_GE(gap(0), 900ms);
  EXPECT_GE(gap(1), 1900ms);
  EXPECT_GE(gap(2), 2900ms);
  EXPECT_THAT(helper.logText(), HasSubstr("take failed (3): HTTP 500"));
  EXPECT_TRUE(helper.waitStderr("[ui] connected: false", kWait));
}

TEST(Engine, BadTakeAnswersAreSurvived) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait));
  // The answers that follow are wrong in different ways: a job of the wrong type, an empty id, a
  // numeric id, no job, no JSON, and JSON that is not an object. None may end the take loop.
  service.queueRawTake(R"({"job":"not an object"})");
  service.queueRawTake(R"({"job":{"id":"","tool":"mac_foo"}})");
  service.queueRawTake(R"({"job":{"id":5,"tool":"mac_foo"}})");
  service.queueRawTake(R"({"job":null})");
  service.queueRawTake("not json at all");
  service.queueRawTake(R"([1,2,3])");
  service.inject("device/take",
                 Injection{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}});
  // The status is good but the connection is cut, so the failure shows only in the transport.
  service.inject("device/take", Injection{.status = 200, .dropConnection = true});
  // A job whose arguments are not an object still runs, with empty arguments.
  service.queueRawTake(R"({"job":{"id":"odd-args","tool":"mac_foo","arguments":[1]}})");
  // An ordinary job sent last: its result proves that the loop outlived everything before it.
  std::string id = service.submit(json::Value(json::Object{{"tool", "mac_foo"}}));
  ASSERT_TRUE(service.waitResult(id, kWait)) << helper.stderrText();
  ASSERT_TRUE(service.waitResult("odd-args", kWait));
  EXPECT_EQ(service.results("odd-args").size(), 1u);
  EXPECT_THAT(helper.logText(), HasSubstr("take failed (1): HTTP 302"));
}

TEST(Engine, HugeTakeAnswerIsAFailureNotACrash) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait));
  // 65 << 20 is 68157440 bytes of argument text, just over the limit of 67108864 (64 MiB). The id
  // stands ahead of the long value, so it lies in the part read before the limit is reached.
  service.queueRawTake(R"({"job":{"id":"big","tool":"mac_foo","arguments":{"x":")" +
                       std::string(65u << 20, 'a') + "\"}}}");
  std::string id = service.submit(json::Value(json::Object{{"tool", "mac_foo"}}));
  ASSERT_TRUE(service.waitResult(id, kWait));
  // Its id is still readable: the job is reported as failed, never run.
  std::optional<json::Value> big = service.waitResult("big", kWait);
  ASSERT_TRUE(big);
  // Had the job been run, mac_foo would have given unsupported_tool; this code shows that it was
  // turned down beforehand.
  EXPECT_EQ(json::marshal(*big->find("code")), R"("invalid_arguments")");
  EXPECT_THAT(helper.logText(), HasSubstr("take answer damaged, job big reported as failed: "
                                          "answer body exceeds the limit of 67108864 bytes"));
}

TEST(Engine, SigtermStopsWithStatusZero) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait));
  helper.signal(SIGTERM);
  auto status = helper.waitExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // The exit status is 0 after a lost authorization too, so only the reason in the log tells the
  // two endings apart.
  EXPECT_THAT(helper.logText(), HasSubstr("agent stopped: stopped"));
}

TEST(Engine, SecondHelperWaitsForTheLock) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper first(&service, tmp);
  ASSERT_TRUE(first.waitStderr("[ui] connected: true", kWait));
  auto started = Clock::now();
  // It has a data folder of its own, so the two helpers meet only at the lock file, whose name
  // contains the service's port.
  Helper second(&service, tmp, {.dataDir = tmp.path() / "second"});
  auto status = second.waitExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // The second helper keeps trying for about 6 s before it gives up, and then it ends with
  // success. The clock was read before its start, so start-up time counts towards the wait.
  EXPECT_GE(Clock::now() - started, 5900ms);
  EXPECT_THAT(second.logText(), HasSubstr("another helper is already running"));
  // The lock file holds the first helper's process id.
  std::ifstream lock(tmp.path() /
                     ("lumivar-helper-test-" + std::to_string(service.port()) + ".lock"));
  // Reads the file byte for byte, so a trailing newline would be noticed. Only the form is checked
  // here; the number is not compared with the first helper's pid.
  std::string pid((std::istreambuf_iterator<char>(lock)), {});
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid.find('\n'), std::string::npos);
}

// A link in the lock's place is not another helper: the helper says which
// file is in the way and why, and does not start.
TEST(Engine, ALockFileThatIsALinkIsNamedAndRefused) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const auto lock =
      tmp.path() / ("lumivar-helper-test-" + std::to_string(service.port()) + ".lock");
  std::filesystem::create_symlink(tmp.path() / "elsewhere", lock);
  Helper helper(&service, tmp);
  auto status = helper.waitExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  const std::string said = "cannot use the lock file " + lock.string() + ": it is a symbolic link";
  EXPECT_THAT(helper.stderrText(), HasSubstr(said));
  EXPECT_THAT(helper.logText(), HasSubstr(said + "; not starting"));
  EXPECT_THAT(helper.logText(), Not(HasSubstr("another helper is already running")));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));
}

}  // namespace
}  // namespace lumivar::e2e
