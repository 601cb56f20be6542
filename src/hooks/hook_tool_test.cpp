/*
 * Checks both halves of the hook tool: what PlanHook accepts and puts in a plan, and which hooks
 * runHooks selects and how it reports them. The plan tests pass null settings and a null
 * environment and start no process, because their discovery finds no hooks. The selection tests
 * run small shell commands from a fixed map and compare the results in order, so they also cover
 * the parallel run putting each result back in its own place.
 */
#include "hooks/hook_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "hooks/hook_test_util.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

using namespace hooktest;
using ::testing::ElementsAre;

TEST(HookPlanTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    json::Object args;
    std::string message;
  };
  // Event names are matched by case, so "pretooluse" is refused. The last four cases name a valid
  // event, which lets the check of the other arguments be reached.
  const Case cases[] = {
      {{}, "缺少参数 event。"},
      {{{"event", 3}}, "参数 event 应该是文字。"},
      {{{"event", "Foo"}}, "不支持的 hook 事件：Foo"},
      {{{"event", "pretooluse"}}, "不支持的 hook 事件：pretooluse"},
      // An event name from outside is echoed as one short line.
      {{{"event", "Fake\nagent stopped: auth" + std::string(5000, 'x')}},
       "不支持的 hook 事件：" + echoText("Fake\nagent stopped: auth" + std::string(5000, 'x'))},
      {{{"event", "PreToolUse"}, {"tool_names", "Bash"}}, "参数 tool_names 应该是文字数组。"},
      {{{"event", "PreToolUse"}, {"tool_names", json::Array{"Bash", 1}}},
       "参数 tool_names 只能包含文字。"},
      {{{"event", "Stop"}, {"payload", json::Array{}}}, "参数 payload 应该是对象。"},
      {{{"event", "Stop"}, {"payload", "{}"}}, "参数 payload 应该是对象。"},
  };
  // Discovery is called from runHooks, not from PlanHook, so refused arguments must leave this at
  // 0.
  int discovered = 0;
  HookTool tool(nullptr, nullptr, [&](const ContextPtr&) {
    ++discovered;
    return HookMap{};
  });
  for (const Case& c : cases) {
    try {
      tool.PlanHook(jobWith(c.args));
      ADD_FAILURE() << "accepted: " << json::marshal(json::Value(c.args));
    } catch (const ToolError& e) {
      EXPECT_EQ(e.Code, "invalid_arguments");
      EXPECT_EQ(e.Message, c.message);
    }
  }
  EXPECT_EQ(discovered, 0);
}

TEST(HookPlanTest, PlanIsTheServicesOwnActionRefusedWhileReadOnly) {
  HookTool tool(nullptr, nullptr, [](const ContextPtr&) { return HookMap{}; });
  // A null payload has to be accepted, unlike the array and the string refused above.
  ActionPlan plan = tool.PlanHook(jobWith({{"event", "SessionStart"}, {"payload", nullptr}}));
  EXPECT_EQ(plan.Class, ClassAction);
  EXPECT_EQ(plan.Kind, "bash");
  EXPECT_EQ(plan.Label, "hook SessionStart");
  EXPECT_TRUE(plan.Internal);
  EXPECT_TRUE(plan.DenyReadOnly);
  // PlanHook does not set PausedOK or RuleKey; these two lines pin the defaults it relies on.
  EXPECT_FALSE(plan.PausedOK);
  EXPECT_EQ(plan.RuleKey, "");
  EXPECT_EQ(plan.Activity, "运行 hook（SessionStart）");
  // An event nobody configured: no hook, no shell, an empty list.
  EXPECT_EQ(json::marshal(plan.Run(background())), R"({"ok":true,"results":[]})");
}

class HookSelectTest : public ::testing::Test {
 protected:
  HookSelectTest() { settings_->SetProjectFolder(f_.project()); }

  // The tool may die on return: runHooks joins its threads before it answers.
  json::Value run(const HookMap& map, const std::string& event, std::vector<std::string> tools) {
    HookTool tool(settings_, nullptr, [map](const ContextPtr&) { return map; });
    return tool.runHooks(background(), event, tools, json::Value::object());
  }
  std::vector<std::string> outputs(const json::Value& answer) {
    std::vector<std::string> out;
    for (const auto& r : results(answer)) out.push_back(str(r, "source") + ":" + str(r, "stdout"));
    return out;
  }

  testutil::ShellFixture f_{"/bin/bash"};
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
};

TEST_F(HookSelectTest, ToolEventsChooseGroupsByMatcherOthersRunEveryGroup) {
  // As a pattern "[" is malformed, yet it must select the tool of exactly that name and no other.
  const std::vector<hookGroup> groups = {group("Bash", {"echo 1", "echo 2"}, "project"),
                                         group("Ba.*", {"echo 3"}, "user"),
                                         group("*", {"echo 4"}),
                                         group("", {"echo 5"}),
                                         group("Edit|Write", {"echo 6"}),
                                         group("bash", {"echo 7"}),
                                         group("[", {"echo 8"})};
  const HookMap map = {{"PreToolUse", groups}, {"SessionStart", groups}};
  // Results keep the order of the groups and of the hooks in each group.
  EXPECT_THAT(outputs(run(map, "PreToolUse", {"Bash"})),
              ElementsAre("project:1\n", "project:2\n", "user:3\n", "user:4\n", "user:5\n"));
  EXPECT_THAT(outputs(run(map, "PreToolUse", {"["})),
              ElementsAre("user:4\n", "user:5\n", "user:8\n"));
  // Without tool names only the two catch-all matchers, "*" and "", still apply.
  EXPECT_THAT(outputs(run(map, "PreToolUse", {})), ElementsAre("user:4\n", "user:5\n"));
  // SessionStart is no tool event, so matchers are not consulted: two commands from the first
  // group and one from each of the other six make 8.
  EXPECT_EQ(outputs(run(map, "SessionStart", {"Bash"})).size(), 8u);
  EXPECT_EQ(json::marshal(run(map, "Stop", {"Bash"})), R"({"ok":true,"results":[]})");
}

TEST_F(HookSelectTest, ResultShape) {
  const HookMap map = {{"Stop", {group("", {"echo out; echo err >&2; exit 2"}, "plugin:p@m")}}};
  // Comparing the text also fixes the order of the keys. Exit code 2 is the hook's own result and
  // leaves "ok" true.
  EXPECT_EQ(json::marshal(run(map, "Stop", {})),
            R"({"ok":true,"results":[{"source":"plugin:p@m","command":"echo out; echo err >&2; )"
            R"(exit 2","exit_code":2,"stdout":"out\n","stderr":"err\n","timed_out":false}]})");
}

}  // namespace
}  // namespace lumivar
