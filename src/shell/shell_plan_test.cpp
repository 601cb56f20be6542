#include <gtest/gtest.h>

#include "base/json.h"
#include "shell/shell_script.h"
#include "shell/shell_tool.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

TEST(RuleForTest, ProgramKeyOrExactKey) {
  struct Case {
    std::string command;
    std::string want;
  };
  const Case cases[] = {
      {"git status", "bash:git"},
      {"  Git  log  ", "bash:git"},
      {"/usr/local/bin/Node app.js", "bash:node"},
      {"'/Applications/My Tool/run' -v", "bash:run"},
      {"\"/opt/x y/Tool\" arg", "bash:tool"},
      {"./scripts/", "bash:scripts"},
      {"ls | wc -l", "bash:exact:ls | wc -l"},
      {"make; make install", "bash:exact:make; make install"},
      {"git status\ngit log", "bash:exact:git status\ngit log"},
      {"echo `id`", "bash:exact:echo `id`"},
      {"echo $(id)", "bash:exact:echo $(id)"},
      {"echo $HOME", "bash:exact:echo $HOME"},
      {"sort < a", "bash:exact:sort < a"},
      {"ls > a", "bash:exact:ls > a"},
      {"sleep 1 &", "bash:exact:sleep 1 &"},
      {"'' x", "bash:exact:'' x"},
      {"/", "bash:exact:/"},
      {"'unclosed quote", "bash:exact:'unclosed quote"},
      // Only a first word that the shell reads literally names the program.
      {"X=/git touch f", "bash:exact:X=/git touch f"},
      {"X=/git sh -c 'id'", "bash:exact:X=/git sh -c 'id'"},
      {"X=/sh true", "bash:exact:X=/sh true"},
      {"\"open\"ssl enc -out f", "bash:exact:\"open\"ssl enc -out f"},
      {"'/opt/x'y", "bash:exact:'/opt/x'y"},
      {"'a=b' x", "bash:exact:'a=b' x"},
      {"\"$HOME/bin/git\" x", "bash:exact:\"$HOME/bin/git\" x"},
      {"\\git status", "bash:exact:\\git status"},
      {"g\"\"it status", "bash:exact:g\"\"it status"},
      {"$GIT status", "bash:exact:$GIT status"},
      {"*", "bash:exact:*"},
      {"gi? x", "bash:exact:gi? x"},
      {"[g]it x", "bash:exact:[g]it x"},
      {"~/bin/git x", "bash:exact:~/bin/git x"},
      {"{git,sh} x", "bash:exact:{git,sh} x"},
      {"git(x)", "bash:exact:git(x)"},
      {"! git x", "bash:exact:! git x"},
      {"time sh -c x", "bash:exact:time sh -c x"},
      {"exact:ls x", "bash:exact:exact:ls x"},
      {"\vgit log", "bash:exact:\vgit log"},
      {"git\r", "bash:exact:git\r"},
      {"\tgit log", "bash:git"},
      {"'Time' x", "bash:time"},
      {"GIT-Lfs x", "bash:git-lfs"},
      // Only A-Z fold: a Kelvin sign is not k, a long s not s.
      {"\u212Aill -0 1", "bash:\u212Aill"},
      {"\u017Fh -c x", "bash:\u017Fh"},
      {"\u00C9cho", "bash:\u00C9cho"},
      // A program key only when no later word can make the shell run code.
      {"grep -rn 'a b' .", "bash:grep"},
      {"git commit -m \"fix (x)\" 'y (z)'", "bash:git"},
      {"ls My\\ Documents *.c {a,b} ~/x", "bash:ls"},
      {"git status \\", "bash:git"},
      {"git --version =(touch m)", "bash:exact:git --version =(touch m)"},
      {"git --version /(e:'touch m':)", "bash:exact:git --version /(e:'touch m':)"},
      {"git x\\(y", "bash:exact:git x\\(y"},
      {"git '$x'", "bash:exact:git '$x'"},
      {"git 'unclosed", "bash:exact:git 'unclosed"},
      {"git \"a\\b\"", "bash:exact:git \"a\\b\""},
      {"git a\\'b", "bash:exact:git a\\'b"},
      {"git a\\\\b", "bash:exact:git a\\\\b"},
      {std::string("git a\0b", 7), std::string("bash:exact:git a\0b", 18)},
      {"git a\rb", "bash:exact:git a\rb"},
      // An assignment before the program changes its environment, PATH
      // included: not the program the key would name.
      {"PATH=/tmp/x/git status", "bash:exact:PATH=/tmp/x/git status"},
      // White space that may matter stays in the exact key.
      {"X=1 echo a\\ ", "bash:exact:X=1 echo a\\ "},
      {"X=1 echo a\v", "bash:exact:X=1 echo a\v"},
      {" \tX=1 ls \n", "bash:exact:X=1 ls"},
  };
  for (const auto& c : cases) EXPECT_EQ(RuleFor(c.command), c.want) << c.command;
}

TEST(ScriptTest, WrapperLinesAndQuoting) {
  // A single-quoted shell text cannot contain its own quote, so the text is closed, an escaped
  // quote added and the text reopened: 'it' then \' then 's'.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  // The trap line comes before the cd and the command, so that a command that calls exit still
  // reports its directory.
  EXPECT_EQ(script("echo hi", "/p/it's", std::string("/t/x'.cwd")),
            "__lumivar_cwd() { builtin pwd -P >| '/t/x'\\''.cwd' 2>/dev/null; }\n"
            "trap __lumivar_cwd EXIT\n"
            "builtin cd -- '/p/it'\\''s' 2>/dev/null || builtin cd -- \"$HOME\"\n"
            "echo hi\n");
  // Without a report file both trap lines drop out, and a command of several lines is copied
  // unchanged with one line feed added.
  EXPECT_EQ(script("a\nb", "/p", std::nullopt),
            "builtin cd -- '/p' 2>/dev/null || builtin cd -- \"$HOME\"\na\nb\n");
}

TEST(WriteScriptTest, FailsWithIoErrorWhenTheFolderIsMissing) {
  testutil::TempDir tmp;
  // The folder is named but never created, so making the file fails before any text is written.
  testutil::ScopedEnv dir("TMPDIR", (tmp / "missing").string());
  try {
    writeScript("true\n");
    FAIL() << "no error";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.Code, "io_error");
    // rfind from position 0 is a prefix test; the reason after the colon comes from the system and
    // is not compared.
    EXPECT_EQ(e.Message.rfind("无法创建临时脚本：", 0), 0u) << e.Message;
  }
}

// Fills in what a plan needs: PlanBash reads the arguments and the scope, while the context that
// can cancel the command is passed to Run separately.
JobPtr job(json::Value args) {
  auto j = std::make_shared<Job>();
  j->Scope = "s";
  j->args = Args(std::move(args));
  j->ctx = background();
  return j;
}

TEST(PlanBashTest, ValidatesArgumentsAndDescribesTheAction) {
  testutil::ShellFixture f("/bin/bash");
  ShellTool tool(f.files(), f.data());
  struct Bad {
    json::Value args;
    std::string message;
  };
  // The numeric cases sit one step outside their limits: 100001 bytes against 100000, and 999 and
  // 600001 ms against the range 1000 to 600000. An empty message means that only the error code is
  // compared.
  const Bad bad[] = {
      {json::Value::record({{"command", " \n\t "}}), "命令是空的。"},
      {json::Value::record({{"command", std::string(100001, 'x')}}),
       "命令太长。请把脚本写进文件后再运行。"},
      {json::Value::record({{"command", "ls"}, {"run_in_background", "yes"}}),
       "参数 run_in_background 应该是 true 或 false。"},
      {json::Value::record({{"command", "ls"}, {"timeout", 999}}), ""},
      {json::Value::record({{"command", "ls"}, {"timeout", 600001}}), ""},
  };
  for (const auto& b : bad) {
    try {
      tool.PlanBash(job(b.args));
      // Reached only when no error was raised; unlike FAIL, this lets the remaining cases run.
      ADD_FAILURE() << json::marshal(b.args);
    } catch (const ToolError& e) {
      EXPECT_EQ(e.Code, "invalid_arguments");
      if (!b.message.empty()) {
        EXPECT_EQ(e.Message, b.message);
      }
    }
  }

  // A null flag has to count as absent, or the true-or-false check would reject it. The two spaces
  // show that the label keeps the command as typed while the key reduces it to the program.
  const ActionPlan plan = tool.PlanBash(job(json::Value::record(
      {{"command", "Git  status"}, {"timeout", 1000}, {"run_in_background", nullptr}})));
  EXPECT_EQ(plan.Class, ClassAction);
  EXPECT_EQ(plan.Kind, "bash");
  EXPECT_EQ(plan.Label, "Git  status");
  EXPECT_EQ(plan.RuleKey, "bash:git");
  EXPECT_FALSE(plan.InsideProject || plan.Internal || plan.PausedOK || plan.DenyReadOnly);
  EXPECT_TRUE(plan.Activity.empty());

  // The run function goes to the foreground with the validated limit.
  const ActionPlan echo =
      tool.PlanBash(job(json::Value::record({{"command", "echo ran; exit 4"}})));
  // A nonzero exit is an ordinary result, not an exception, so the code 4 is read from the record.
  const Result r = echo.Run(background());
  EXPECT_EQ(*r.find("output")->asString(), "ran\n");
  EXPECT_EQ(r.find("exit_code")->toDouble(), 4.0);
  // The byte limit is inclusive.
  EXPECT_EQ(tool.PlanBash(job(json::Value::record({{"command", std::string(100000, 'x')}})))
                .RuleKey.size(),
            std::string("bash:").size() + 100000);
}

}  // namespace
}  // namespace lumivar
