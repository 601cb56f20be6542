// The dialogs against the simulated osascript, which plays their AppleScript:
// config.json's {"press": [...]} are the student's actions, one per dialog.

#include "dialogs/dialogs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "engine/plan.h"
#include "fakes/sim_mac.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::SimMac;

// Generous: no dialog here waits for anything but the simulated student.
constexpr auto kTestLimit = std::chrono::seconds(30);

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->asString() ? *m->asString() : "<" + std::string(key) + " missing>";
}
std::vector<std::string> strings(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* m = v.find(key);
  if (m && m->asArray()) {
    for (const auto& s : *m->asArray()) out.push_back(s.asString() ? *s.asString() : "");
  }
  return out;
}

// The one run of osascript: its script lines and arguments.
struct ScriptRun {
  std::vector<std::string> script;
  std::vector<std::string> args;
};
ScriptRun onlyRun(const SimMac& sim) {
  const auto execs = sim.calls("exec");
  EXPECT_EQ(execs.size(), 1u);
  if (execs.empty()) return {};
  return {strings(execs[0], "script"), strings(execs[0], "args")};
}

std::string pressConfig(const std::vector<std::string>& actions) {
  json::Array a;
  for (const auto& s : actions) a.emplace_back(s);
  return json::marshal(
      json::Value::record({{"osascript", json::Array{json::Value::record({{"press", a}})}}}));
}

ActionPlan bashPlan(std::string label) {
  ActionPlan p;
  p.Kind = "bash";
  p.Label = std::move(label);
  return p;
}

const std::vector<std::string> kApprovalScript = {
    "on run argv",
    "activate",
    "repeat",
    "try",
    "set r to display dialog (item 1 of argv) with title (item 2 of argv) buttons {item 3 of argv, "
    "item 4 of argv, item 5 of argv} default button 1 cancel button 1 with icon caution",
    "on error number -128",
    "return \"deny\"",
    "end try",
    "if button returned of r is (item 5 of argv) then return \"allow\"",
    "try",
    "set s to display dialog (item 6 of argv) with title (item 2 of argv) buttons {item 7 of argv, "
    "item 8 of argv, item 9 of argv} default button 1 cancel button 1 with icon caution",
    "if button returned of s is (item 9 of argv) then return \"always\"",
    "if button returned of s is (item 8 of argv) then return \"forever\"",
    "on error number -128",
    "end try",
    "end repeat",
    "end run",
};

constexpr const char* kFirst = "first";
constexpr const char* kSecond = "second";

TEST(AskApproval, AnswersWhatTheStudentPressed) {
  struct Case {
    const char* name;
    std::vector<std::string> press;
    Answer want;
    std::vector<const char*> dialogs;  // which dialogs were shown, in order
  };
  const Case cases[] = {
      {"allow once", {"允许一次"}, AnswerOnce, {kFirst}},
      {"deny", {"拒绝"}, AnswerDeny, {kFirst}},
      {"return is deny", {"return"}, AnswerDeny, {kFirst}},
      {"escape is deny", {"escape"}, AnswerDeny, {kFirst}},
      {"always", {"一直允许…", "本次对话都允许"}, AnswerAlways, {kFirst, kSecond}},
      {"forever", {"一直允许…", "这台电脑以后都允许"}, AnswerForever, {kFirst, kSecond}},
      {"escape in the second goes back",
       {"一直允许…", "escape", "允许一次"},
       AnswerOnce,
       {kFirst, kSecond, kFirst}},
      {"back, then deny", {"一直允许…", "返回", "escape"}, AnswerDeny, {kFirst, kSecond, kFirst}},
      {"return in the second goes back",
       {"一直允许…", "return", "一直允许…", "这台电脑以后都允许"},
       AnswerForever,
       {kFirst, kSecond, kFirst, kSecond}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMac sim(pressConfig(c.press));
    EXPECT_EQ(askApproval(withTimeout(background(), kTestLimit), bashPlan("ls -la")), c.want);

    const ScriptRun run = onlyRun(sim);
    EXPECT_EQ(run.script, kApprovalScript);
    const auto shown = sim.calls("dialog");
    ASSERT_EQ(shown.size(), c.dialogs.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      const bool first = c.dialogs[i] == kFirst;
      EXPECT_EQ(str(shown[i], "text"), first ? "Korvel 想要运行命令：\n\nls -la" : run.args[5]);
      EXPECT_EQ(strings(shown[i], "buttons"),
                first ? (std::vector<std::string>{"拒绝", "一直允许…", "允许一次"})
                      : (std::vector<std::string>{"返回", "这台电脑以后都允许", "本次对话都允许"}));
      EXPECT_EQ(str(shown[i], "default"), first ? "拒绝" : "返回");
      EXPECT_EQ(str(shown[i], "cancel"), first ? "拒绝" : "返回");
      EXPECT_EQ(str(shown[i], "icon"), "caution");
      EXPECT_EQ(str(shown[i], "title"), "Lumivar · Korvel 请求操作这台电脑");
      EXPECT_EQ(str(shown[i], "pressed"), c.press[i]);
    }
  }
}

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Quotes, backslashes and line ends travel as arguments: the script stays
// as it is, and the dialogs show the label cut to its limits.
TEST(AskApproval, ShowsALongAwkwardLabelInBothDialogs) {
  const std::string head = "echo \"引号\" 'a' \\ \\\" end\n\t第二行";
  const std::string label = head + repeat("字", 2000 - codePoints(head));
  ASSERT_EQ(codePoints(label), 2000u);
  SimMac sim(pressConfig({"一直允许…", "本次对话都允许"}));
  EXPECT_EQ(askApproval(withTimeout(background(), kTestLimit), bashPlan(label)), AnswerAlways);

  const ScriptRun run = onlyRun(sim);
  EXPECT_EQ(run.script, kApprovalScript);
  const std::string firstText =
      "Korvel 想要运行命令：\n\n" + head + repeat("字", 1500 - codePoints(head)) + "…";
  const std::string oneLine = "echo \"引号\" 'a' \\ \\\" end 第二行";
  const std::string secondText = "要一直允许这类操作吗？\n\n运行命令：" + oneLine +
                                 repeat("字", 119 - codePoints(oneLine)) +
                                 "…\n\n• 本次对话都允许：这次对话里同类操作不再询问。\n• "
                                 "这台电脑以后都允许：以后所有对话都不再询问"
                                 "（可以在菜单栏「永久允许的操作」里撤销）。";
  const std::vector<std::string> wantArgs = {firstText,       "Lumivar · Korvel 请求操作这台电脑",
                                             "拒绝",          "一直允许…",
                                             "允许一次",      secondText,
                                             "返回",          "这台电脑以后都允许",
                                             "本次对话都允许"};
  EXPECT_EQ(run.args, wantArgs);
  const auto shown = sim.calls("dialog");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(str(shown[0], "text"), firstText);
  EXPECT_EQ(str(shown[1], "text"), secondText);
}

TEST(AskApproval, DeniesWhenTheDialogCannotBeShown) {
  struct Case {
    const char* name;
    const char* config;
    bool removeOsascript;
    Answer want;
  };
  const Case cases[] = {
      {"osascript missing", "{}", true, AnswerDeny},
      {"osascript fails", R"({"osascript": [{"exit": 1, "stderr": "boom"}]})", false, AnswerDeny},
      {"an answer it does not know", R"({"osascript": [{"stdout": "Allow\n"}]})", false,
       AnswerDeny},
      // The output is trimmed before it is read.
      {"an answer with white space", R"({"osascript": [{"stdout": " always \n"}]})", false,
       AnswerAlways},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMac sim(c.config);
    if (c.removeOsascript) fs::remove(sim.root().path() / "usr/bin/osascript");
    EXPECT_EQ(askApproval(withTimeout(background(), kTestLimit), bashPlan("ls")), c.want);
  }
}

// Waits until the simulated student has a dialog open (no action left).
bool waitForOpenDialog(const SimMac& sim) {
  const auto until = Clock::now() + kTestLimit;
  while (Clock::now() < until) {
    for (const auto& d : sim.calls("dialog")) {
      const json::Value* pressed = d.find("pressed");
      if (pressed && pressed->isNull()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(AskApproval, EndingTheContextClosesTheDialog) {
  SimMac sim(pressConfig({}));
  const ContextPtr job = withCancel(background());
  Answer answer = AnswerOnce;
  Clock::time_point returned;
  std::thread asking([&] {
    answer = askApproval(job, bashPlan("ls"));
    returned = Clock::now();
  });
  const bool open = waitForOpenDialog(sim);
  const auto cancelled = Clock::now();
  job->cancel();
  asking.join();
  ASSERT_TRUE(open);
  EXPECT_EQ(answer, AnswerDeny);
  EXPECT_LT(returned - cancelled, std::chrono::seconds(2));

  const auto execs = sim.calls("exec");
  ASSERT_EQ(execs.size(), 1u);
  const auto pid = static_cast<pid_t>(execs[0].find("pid")->toDouble().value_or(0));
  ASSERT_GT(pid, 0);
  // Killed and reaped: the pid names no process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Osascript, ReportsWhyARunFailed) {
  SimMac sim(pressConfig({}));
  // A construct the simulated osascript does not know fails to compile.
  const auto bad = osascript(
      background(), {"on run argv", "tell application \"Finder\" to activate", "end run"}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("exit status 1: "), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("syntax error"), std::string::npos) << bad.error();

  const ContextPtr ended = withCancel(background());
  ended->cancel();
  const auto cancelled = osascript(ended, {"on run argv", "end run"}, {});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "context canceled");
  EXPECT_EQ(sim.calls("exec").size(), 1u);  // nothing was started for it
}

TEST(ChooseFolder, ReturnsAnExistingChosenFolder) {
  testutil::TempDir tmp;
  const std::string project = (tmp.path() / "project").string();
  const std::string other = (tmp.path() / "other").string();
  fs::create_directory(project);
  fs::create_directory(other);
  const std::string gone = (tmp.path() / "gone").string();
  struct Case {
    const char* name;
    std::string current;
    std::vector<std::string> press;
    std::string want;
    std::string shownAt;  // the chooser's default location; "" none
  };
  const Case cases[] = {
      {"chosen with a trailing slash", project, {other + "/"}, other, project},
      {"no current folder", "", {other}, other, ""},
      {"a stale current folder", gone, {project}, project, ""},
      {"the root", project, {"/"}, "/", project},
      {"deleted meanwhile", project, {gone + "/"}, "", project},
      {"cancelled", project, {"cancel"}, "", project},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMac sim(pressConfig(c.press));
    EXPECT_EQ(chooseFolder(background(), kTestLimit, c.current), c.want);
    const ScriptRun run = onlyRun(sim);
    EXPECT_EQ(run.script, (std::vector<std::string>{
                              "on run argv",
                              "activate",
                              "try",
                              "if (item 2 of argv) is not \"\" then",
                              "set f to choose folder with prompt (item 1 of argv) default "
                              "location (POSIX file (item 2 of argv))",
                              "else",
                              "set f to choose folder with prompt (item 1 of argv)",
                              "end if",
                              "on error number -128",
                              "return \"\"",
                              "end try",
                              "return POSIX path of f",
                              "end run",
                          }));
    EXPECT_EQ(run.args, (std::vector<std::string>{"选择 Korvel 默认工作的项目文件夹", c.shownAt}));
    const auto shown = sim.calls("dialog");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(str(shown[0], "prompt"), "选择 Korvel 默认工作的项目文件夹");
    const json::Value* at = shown[0].find("default_location");
    ASSERT_NE(at, nullptr);
    if (c.shownAt.empty()) {
      EXPECT_TRUE(at->isNull());
    } else {
      EXPECT_EQ(str(shown[0], "default_location"), c.shownAt);
    }
  }
}

TEST(ChooseFolder, GivesNothingWhenTheTimeoutPassesOrTheToolFails) {
  {
    SimMac sim(pressConfig({}));
    const auto start = Clock::now();
    EXPECT_EQ(chooseFolder(background(), std::chrono::milliseconds(200), "/"), "");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  {
    SimMac sim(R"({"osascript": [{"stdout": "/\n", "exit": 1}]})");
    EXPECT_EQ(chooseFolder(background(), kTestLimit, ""), "");
  }
}

const std::vector<std::string> kConfirmScript = {
    "on run argv",
    "activate",
    "try",
    "display dialog (item 2 of argv) with title (item 1 of argv) buttons {item 3 of argv, item 4 "
    "of argv} default button 1 cancel button 1 with icon caution",
    "on error number -128",
    "return \"no\"",
    "end try",
    "return \"yes\"",
    "end run",
};

TEST(Confirm, IsTrueOnlyForTheConfirmButton) {
  struct Case {
    const char* name;
    std::string config;
    bool want;
  };
  const Case cases[] = {
      {"confirmed", pressConfig({"退出"}), true},
      {"the cancel button", pressConfig({"取消"}), false},
      {"return", pressConfig({"return"}), false},
      {"escape", pressConfig({"escape"}), false},
      {"osascript fails", R"({"osascript": [{"stdout": "yes", "exit": 1}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMac sim(c.config);
    EXPECT_EQ(confirm("确定要退出吗？", "退出", "取消"), c.want);
    const ScriptRun run = onlyRun(sim);
    EXPECT_EQ(run.script, kConfirmScript);
    EXPECT_EQ(run.args,
              (std::vector<std::string>{"Lumivar 助手", "确定要退出吗？", "取消", "退出"}));
  }
}

TEST(ShowMessage, ShowsOneButtonWithTheIconOfItsKind) {
  const std::vector<std::string> script = {
      "on run argv",
      "activate",
      "if (item 3 of argv) is \"warn\" then",
      "display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"好\"} default button "
      "1 "
      "with icon caution",
      "else",
      "display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"好\"} default button "
      "1 "
      "with icon note",
      "end if",
      "end run",
  };
  for (const bool warning : {true, false}) {
    SCOPED_TRACE(warning);
    SimMac sim(pressConfig({"return"}));
    showMessage("配对失败", warning);
    const ScriptRun run = onlyRun(sim);
    EXPECT_EQ(run.script, script);
    EXPECT_EQ(run.args,
              (std::vector<std::string>{"Lumivar 助手", "配对失败", warning ? "warn" : "note"}));
    const auto shown = sim.calls("dialog");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(str(shown[0], "icon"), warning ? "caution" : "note");
    EXPECT_EQ(strings(shown[0], "buttons"), std::vector<std::string>{"好"});
    EXPECT_EQ(str(shown[0], "title"), "Lumivar 助手");
    EXPECT_EQ(str(shown[0], "text"), "配对失败");
  }
}

TEST(Notify, PostsTheNotification) {
  SimMac sim(pressConfig({}));
  notify("Lumivar 助手", "已连接 \"line\"\n2");
  const ScriptRun run = onlyRun(sim);
  EXPECT_EQ(run.script,
            (std::vector<std::string>{
                "on run argv", "display notification (item 2 of argv) with title (item 1 of argv)",
                "end run"}));
  const auto shown = sim.calls("dialog");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(str(shown[0], "kind"), "display notification");
  EXPECT_EQ(str(shown[0], "title"), "Lumivar 助手");
  EXPECT_EQ(str(shown[0], "text"), "已连接 \"line\"\n2");
}

TEST(OpenURL, StartsOpenWithTheURL) {
  const std::string url = "https://lumivar.example/link#assistant=1234.abcd";
  {
    SimMac sim;
    ASSERT_TRUE(openURL(url).ok());
    // Not waited for: the stand-in records its start a little later.
    const auto until = Clock::now() + kTestLimit;
    while (sim.execs("open").empty() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sim.execs("open"), (std::vector<std::vector<std::string>>{{url}}));
  }
  {
    SimMac sim;
    sim.root().removeTool("open");
    EXPECT_FALSE(openURL(url).ok());
  }
}

}  // namespace
}  // namespace lumivar
