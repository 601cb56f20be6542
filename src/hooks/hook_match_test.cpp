/*
 * Checks the pure matching functions against tables of inputs, with no hooks being run. One test
 * covers how a matcher selects tool names, the other which event names exist and which of them are
 * tool events.
 */
#include "hooks/hook_match.h"

#include <gtest/gtest.h>

namespace lumivar {
namespace {

TEST(HookMatchTest, MatchersAgainstToolNames) {
  struct Case {
    std::string matcher;
    std::vector<std::string> tools;
    bool want;
  };
  const Case cases[] = {
      {"Bash", {"Bash"}, true},
      {"Ba.*", {"Bash"}, true},
      {"*", {"Bash"}, true},
      {"", {"Bash"}, true},
      {"Edit|Write", {"Bash"}, false},
      {"Edit|Write", {"Write"}, true},
      {"bash", {"Bash"}, false},  // case-sensitive
      {"Bas", {"Bash"}, false},   // a whole name, not a part
      {"ash", {"Bash"}, false},
      {"Read", {"Bash", "Read"}, true},
      // Without tool names only the match-all forms select.
      {"", {}, true},
      {"*", {}, true},
      {".*", {}, false},
      // A pattern that does not compile compares as plain text.
      {"[", {"["}, true},
      {"[", {"[a"}, false},
      {"(", {"Bash"}, false},
  };
  for (const Case& c : cases) {
    // One matching name is enough, as "Read" against Bash and Read shows. "[" does not compile, so
    // it equals the name "[" but not "[a". The failure message prints only the first tool, or "-"
    // for an empty list.
    EXPECT_EQ(hookMatches(c.matcher, c.tools), c.want)
        << "matcher " << c.matcher << " first tool " << (c.tools.empty() ? "-" : c.tools[0]);
  }
}

TEST(HookMatchTest, EventsAndTheOnesChosenByTool) {
  for (const char* e : {"PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop", "SubagentStop",
                        "SessionStart", "SessionEnd", "PreCompact", "Notification"}) {
    EXPECT_TRUE(isHookEvent(e)) << e;
  }
  // Names are compared exactly: lower case or a trailing space makes an event unknown.
  for (const char* e : {"Foo", "", "pretooluse", "PreToolUse "}) EXPECT_FALSE(isHookEvent(e)) << e;
  EXPECT_TRUE(isToolEvent("PreToolUse"));
  EXPECT_TRUE(isToolEvent("PostToolUse"));
  EXPECT_FALSE(isToolEvent("SessionStart"));
}

}  // namespace
}  // namespace lumivar
