/*
 * Feeds JSON text to addHookGroups, and files under a temporary HOME to userSettingsHooks, then
 * compares the groups found as one line of text. Bad entries sit beside good ones to show that
 * dropping one leaves its neighbours in place.
 */
#include "hooks/user_hooks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/env.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

// Each group as matcher[command/timeout,...]@source.
std::string describe(const std::vector<hookGroup>& groups) {
  std::string out;
  for (const hookGroup& g : groups) {
    out += g.Matcher + "[";
    for (const hookCommand& c : g.Hooks) {
      out += c.Type + ":" + c.Command + "/" + std::to_string(c.Timeout) + ",";
    }
    out += "]@" + g.Source + " ";
  }
  return out;
}

HookMap parse(const std::string& text) {
  HookMap out;
  // The text has to be valid JSON, as the parse result is dereferenced at once.
  addHookGroups(out, *json::tryParse(text), "user");
  return out;
}

TEST(UserHooksTest, GroupsCommandsAndTimeouts) {
  const HookMap map = parse(R"({
    "Stop": [{"matcher": "Bash", "hooks": [
      {"type": "command", "command": "a", "timeout": 0},
      {"type": "command", "command": "b", "timeout": "30"},
      {"type": "command", "command": "c", "timeout": 7200},
      {"type": "command", "command": "d", "timeout": 2.9},
      {"type": "command", "command": "e"},
      {"type": "prompt", "command": "f"},
      {"type": "command", "command": " \n"},
      {"type": "command", "command": 5}]}],
    "PreToolUse": [
      {"matcher": 3, "hooks": [{"type": "command", "command": "g", "timeout": 1}]},
      {"hooks": [{"type": "prompt", "command": "h"}]},
      "not a group",
      {"matcher": "x"}],
    "SessionStart": {"hooks": []}
  })");
  // SessionStart holds an object instead of a list, so it leaves no key.
  ASSERT_EQ(map.size(), 2u);
  // 0 is below the minimum and "30" is text, so both become 60; 7200 is capped and 2.9 loses its
  // fraction.
  EXPECT_EQ(describe(map.at("Stop")),
            "Bash[command:a/60,command:b/60,command:c/3600,command:d/2,command:e/60,]@user ");
  // Only the first entry has a usable command; its matcher 3 is not text and stays empty.
  EXPECT_EQ(describe(map.at("PreToolUse")), "[command:g/1,]@user ");
}

TEST(UserHooksTest, WrappedFormAndTheUsersFile) {
  EXPECT_EQ(describe(parse(R"({"hooks": {"Stop": [{"hooks": [{"type": "command",
      "command": "x"}]}]}})")["Stop"]),
            "[command:x/60,]@user ");
  EXPECT_TRUE(parse(R"(["Stop"])").empty());

  testutil::TempDir home;
  testutil::ScopedEnv env("HOME", home.path().string());
  EXPECT_TRUE(userSettingsHooks().empty());  // no file
  std::filesystem::create_directories(home.path() / ".korvel");
  testutil::writeAll(home.path() / ".korvel" / "settings.json",
                     R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "y"}]}]}})");
  EXPECT_EQ(describe(userSettingsHooks()["Stop"]), "[command:y/60,]@user ");
  // Replacing a file that just gave a hook also shows that nothing is kept between calls.
  testutil::writeAll(home.path() / ".korvel" / "settings.json", "{not json");
  EXPECT_TRUE(userSettingsHooks().empty());
}

}  // namespace
}  // namespace lumivar
