#include "hooks/hook_match.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace lumivar {

namespace {

constexpr std::array<std::string_view, 9> kEvents = {
    "PreToolUse",   "PostToolUse", "UserPromptSubmit", "Stop",        "SubagentStop",
    "SessionStart", "SessionEnd",  "PreCompact",       "Notification"};

// Matchers come from the user's files; the same small bound as grep keeps a
// hostile pattern from taking much memory.
constexpr int64_t kMatcherMemory = int64_t{8} << 20;

}  // namespace

bool isHookEvent(std::string_view event) {
  return std::find(kEvents.begin(), kEvents.end(), event) != kEvents.end();
}

bool isToolEvent(std::string_view event) { return event == "PreToolUse" || event == "PostToolUse"; }

bool hookMatches(const std::string& matcher, const std::vector<std::string>& toolNames) {
  if (matcher.empty() || matcher == "*") return true;
  if (toolNames.empty()) return false;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMatcherMemory);
  const RE2 re("^(?:" + matcher + ")$", options);
  for (const std::string& name : toolNames) {
    if (re.ok() ? RE2::FullMatch(name, re) : name == matcher) return true;
  }
  return false;
}

}  // namespace lumivar
