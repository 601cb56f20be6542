// Hooks run through real bash and zsh with real start-up files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <thread>

#include "hooks/hook_test_util.h"
#include "hooks/hook_tool.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using namespace hooktest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parameter is the path of the shell, so every test here runs once per shell. Each test gets
// its own fixture folders and settings.
class HookRunTest : public ::testing::TestWithParam<std::string> {
 protected:
  HookRunTest() : f_(GetParam()) {
    settings_->SetProjectFolder(f_.project());
    // Start-up files that a login or an interactive shell reads print noise;
    // the login environment still carries what they export, and the hook's
    // own variables replace the user's.
    const std::string noise =
        "echo NOISE; echo NOISE >&2; export LUMI_PROFILE=1 KORVEL_PROJECT_DIR=/elsewhere\n";
    for (const char* file : {".profile", ".bash_profile", ".bashrc", ".zprofile", ".zshrc"}) {
      f_.startup(file, noise);
    }
  }

  // Registers the groups under Stop and runs that event with no tool names. The callback holds its
  // own copy of the map. Results are expected in the order of the groups and of the commands
  // within them, which callers rely on when they index.
  json::Value runAll(const std::vector<hookGroup>& groups, const ContextPtr& ctx = background(),
                     const json::Value& payload = json::Value::object()) {
    const HookMap map = {{"Stop", groups}};
    HookTool tool(settings_, nullptr, [map](const ContextPtr&) { return map; });
    return tool.runHooks(ctx, "Stop", {}, payload);
  }
  // For a single command. The count is checked without stopping the test, so an empty list yields
  // a null value instead of an out-of-range access.
  json::Value runOne(const std::string& command, int timeout = 60, std::string root = "") {
    std::vector<json::Value> r = results(runAll({group("", {command}, "user", root, timeout)}));
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? json::Value() : r[0];
  }

  testutil::ShellFixture f_;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
};

TEST_P(HookRunTest, PayloadOnStandardInputEnvironmentAndFolder) {
  const json::Value payload = json::Value(json::Object{{"tool_name", "Bash"}, {"n", 1}});
  std::vector<json::Value> r = results(runAll({group("", {"cat"})}, background(), payload));
  ASSERT_EQ(r.size(), 1u);
  // The keys come out sorted and without spaces, although tool_name was put in first.
  EXPECT_EQ(str(r[0], "stdout"), R"({"n":1,"tool_name":"Bash"})");
  // A large payload reaches a hook that reads part of it, and one that reads
  // none of it is not held up.
  const json::Value large = json::Value(json::Object{{"text", std::string(1 << 20, 'x')}});
  // The payload is over 1 MiB. The nine bytes head takes are exactly the opening up to the first
  // quote of the text value; true reads nothing and must still end with 0.
  r = results(runAll({group("", {"head -c 9", "true"})}, background(), large));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(str(r[0], "stdout"), R"({"text":")");
  EXPECT_EQ(integer(r[1], "exit_code"), 0);
  // Through the plan, an absent payload is an empty object.
  const HookMap map = {{"Stop", {group("", {"cat"})}}};
  HookTool tool(settings_, nullptr, [map](const ContextPtr&) { return map; });
  // Takes the route through a planned job instead of calling runHooks directly, and the job names
  // only the event.
  Result planned = tool.PlanHook(jobWith({{"event", "Stop"}})).Run(background());
  ASSERT_EQ(results(planned).size(), 1u);
  EXPECT_EQ(str(results(planned)[0], "stdout"), "{}");

  // The form ${NAME-unset} prints "unset" only if the variable does not exist, so an empty plugin
  // root must leave it undefined and not set it to an empty string. LUMI_PROFILE being 1 shows
  // that the start-up files were read, and a project folder other than /elsewhere shows that the
  // hook's own value won.
  const std::string show =
      "pwd -P; echo \"$KORVEL_PROJECT_DIR|${KORVEL_PLUGIN_ROOT-unset}|$LUMI_PROFILE|$PAGER\"";
  json::Value plain = runOne(show);
  EXPECT_EQ(str(plain, "stdout"), f_.project() + "\n" + f_.project() + "|unset|1|cat\n");
  // The start-up files echo NOISE to both streams, so an empty stderr here and the exact stdout
  // above prove that none of it reaches the result.
  EXPECT_EQ(str(plain, "stderr"), "");
  json::Value plugin = runOne(show, 60, f_.root() + "/plugin");
  EXPECT_EQ(str(plugin, "stdout"),
            f_.project() + "\n" + f_.project() + "|" + f_.root() + "/plugin|1|cat\n");
  // Without an existing project folder hooks run in the home folder.
  settings_->SetProjectFolder(f_.root() + "/gone");
  // The missing folder is replaced in both places: the working directory and KORVEL_PROJECT_DIR
  // are the home folder.
  EXPECT_EQ(str(runOne(show), "stdout"), f_.home() + "\n" + f_.home() + "|unset|1|cat\n");
}

TEST_P(HookRunTest, ExitCodes) {
  struct Case {
    std::string command;
    int64_t code;
    std::string stderrText;
  };
  // Death by a signal gives -1, the same code as a time-out, so only timed_out tells them apart.
  // 127 is the shell's own code for an unknown command; its wording differs between shells, hence
  // the substring check. An empty stderrText matches any output.
  const Case cases[] = {
      {"true", 0, ""},           {"echo blocked >&2; exit 2", 2, "blocked\n"},   {"exit 7", 7, ""},
      {"kill -KILL $$", -1, ""}, {"no-such-program-anywhere", 127, "not found"},
  };
  for (const Case& c : cases) {
    json::Value r = runOne(c.command);
    EXPECT_EQ(integer(r, "exit_code"), c.code) << c.command;
    EXPECT_THAT(str(r, "stderr"), HasSubstr(c.stderrText)) << c.command;
    EXPECT_FALSE(flag(r, "timed_out")) << c.command;
  }
}

TEST_P(HookRunTest, HooksOfOneEventRunAtTheSameTime) {
  const std::string timed = "date +%s%N; sleep 1; date +%s%N";
  // The group with the matcher "Edit" runs too, because Stop is not a tool event and matchers are
  // ignored for it. That makes three results.
  std::vector<json::Value> r = results(runAll({group("", {timed, timed}), group("Edit", {timed})}));
  ASSERT_EQ(r.size(), 3u);
  long long lastStart = 0;
  long long firstEnd = LLONG_MAX;
  for (const json::Value& one : r) {
    const std::string out = str(one, "stdout");
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    // Compares the latest start with the earliest end. Run one after another, the second hook
    // would start only after the first had ended, and the check below would fail. stoll stops at
    // the trailing newline of the second number.
    lastStart = std::max(lastStart, std::stoll(out.substr(0, nl)));
    firstEnd = std::min(firstEnd, std::stoll(out.substr(nl + 1)));
  }
  // Every hook started before any of them ended: they overlapped.
  EXPECT_LT(lastStart, firstEnd);
}

TEST_P(HookRunTest, OutputIsCappedPerStreamAndRepaired) {
  // Writes 50 MiB to stdout and 1 MiB to stderr. Each stream must keep its own first
  // kHookOutputLimit bytes, so a full stdout takes no room from stderr.
  json::Value big =
      runOne("head -c 52428800 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(integer(big, "exit_code"), 0);
  EXPECT_EQ(str(big, "stdout"), std::string(kHookOutputLimit, 'a'));
  EXPECT_EQ(str(big, "stderr"), std::string(kHookOutputLimit, 'b'));
  // Two invalid bytes in a row become one replacement character. In the case after this, 65535
  // letters leave room for one more byte, so only the first half of a two-byte character is kept.
  EXPECT_EQ(str(runOne("printf 'ok\\377\\376x'"), "stdout"), "ok\uFFFDx");
  // A character cut by the cap leaves one replacement character.
  EXPECT_EQ(str(runOne("head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251 more'"), "stdout"),
            std::string(kHookOutputLimit - 1, 'a') + "\uFFFD");
}

TEST_P(HookRunTest, TimeLimitStopsTheWholeGroup) {
  struct Case {
    std::string command;
    int timeout;
    bool timedOut;
    int64_t code;
    std::string out;
  };
  // The words "done" and "late" must never show up in the output, since they would mean a process
  // outlived its stop. The case that ignores TERM must still end, so a polite signal alone is not
  // enough.
  const Case cases[] = {
      {"echo begun; sleep 30; echo done", 1, true, -1, "begun\n"},
      {"trap '' TERM; echo begun; sleep 30; echo done", 1, true, -1, "begun\n"},
      {"(sleep 30; echo late) & echo begun; sleep 30", 1, true, -1, "begun\n"},
      // The shell exits at once; its child holds the output open: the result
      // comes after the grace, and the child is stopped with the group.
      {"(sleep 100; echo late) & echo begun", 60, false, 0, "begun\n"},
  };
  std::vector<hookGroup> groups;
  // The time limit belongs to a group, so each case gets a group of its own. All of them run in
  // one event, and r[i] belongs to cases[i].
  for (const Case& c : cases) groups.push_back(group("", {c.command}, "user", "", c.timeout));
  std::vector<json::Value> r = results(runAll(groups));
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(flag(r[i], "timed_out"), cases[i].timedOut) << cases[i].command;
    EXPECT_EQ(integer(r[i], "exit_code"), cases[i].code) << cases[i].command;
    EXPECT_EQ(str(r[i], "stdout"), cases[i].out) << cases[i].command;
  }
  // The fixture checks that no process of the test is left.
}

// What a hook leaves running is stopped when it ends, also what it moved
// into a group ("set -m") or a session (setsid) of its own, detached before
// the hook ended or not.
TEST_P(HookRunTest, LeftoversOutsideTheGroupAreStoppedToo) {
  LUMIVAR_REQUIRE_PEER("/usr/bin/setsid");
  const std::string pids = f_.root() + "/pids";
  const std::string record = "sh -c 'echo $$ >> " + pids + "; exec sleep 300' > /dev/null 2>&1";
  const std::string settled = "\nwhile [ ! -s " + pids + " ]; do sleep 0.01; done";
  std::vector<std::string> commands = {
      "setsid " + record + " &" + settled,
      "(sleep 0.3; exec setsid " + record + ") > /dev/null 2>&1 &",
  };
  if (GetParam() == "/bin/bash") commands.push_back("set -m; " + record + " &" + settled);
  for (const std::string& c : commands) {
    std::filesystem::remove(pids);
    EXPECT_EQ(integer(runOne(c), "exit_code"), 0) << c;
    const std::string written =
        std::filesystem::exists(pids) ? testutil::readAll(pids) : std::string();
    if (written.empty()) continue;  // stopped before it could write: the fixture checks
    const pid_t pid = static_cast<pid_t>(std::stol(written));
    EXPECT_TRUE(testutil::eventually([&] {
      for (const testutil::ListedProcess& p : testutil::listProcesses()) {
        if (p.pid == pid) return p.zombie;  // an orphan's zombie waits for init
      }
      return true;
    })) << c;
  }
}

TEST_P(HookRunTest, CancellationStopsEveryHookAndRaises) {
  const std::string marker = f_.root() + "/started";
  auto ctx = withCancel(background());
  // Waits for the marker so that the cancellation hits a hook that is already running. After
  // kHangLimit it cancels anyway, so a hook that never starts cannot hang the test. The thread
  // uses marker and ctx by reference; being declared after them, it is joined before they are
  // destroyed.
  std::jthread canceller([&] {
    const auto giveUp = Clock::now() + testutil::kHangLimit;
    while (!std::filesystem::exists(marker) && Clock::now() < giveUp) {
      std::this_thread::sleep_for(10ms);
    }
    ctx->cancel();
  });
  const std::vector<hookGroup> groups = {
      group("", {"touch '" + marker + "'; sleep 30", "sleep 30"})};
  // Cancelling must raise Cancelled and not return partial results, even though the second hook
  // gives no sign of having started.
  EXPECT_THROW(runAll(groups, ctx), Cancelled);
}

TEST_P(HookRunTest, StartFailureIsReportedInTheResult) {
  const HookMap map = {{"Stop", {group("", {"true"})}}};
  // Only the shell path is replaced, so the command itself is valid and the failure comes from
  // starting the process.
  HookTool tool(
      settings_, nullptr, [map](const ContextPtr&) { return map; },
      HookTool::Options{.shellPath = [] { return std::string("/no/such/shell"); }});
  std::vector<json::Value> r = results(tool.runHooks(background(), "Stop", {}, json::Value()));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_THAT(str(r[0], "stderr"), StartsWith("无法启动 hook："));
  // Longer than the prefix alone, so a reason must follow it.
  EXPECT_GT(str(r[0], "stderr").size(), std::string("无法启动 hook：").size());
  EXPECT_EQ(integer(r[0], "exit_code"), -1);
  EXPECT_EQ(str(r[0], "stdout"), "");
}

// substr(5) drops "/bin/" and leaves "bash" or "zsh"; test names may not contain a slash.
INSTANTIATE_TEST_SUITE_P(Shells, HookRunTest, ::testing::Values("/bin/bash", "/bin/zsh"),
                         [](const auto& info) { return info.param.substr(5); });

}  // namespace
}  // namespace lumivar
