#pragma once
// Which hook events exist and which hook groups an event's tools select.
// Pure functions over constant tables; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace lumivar {

// The events the service may announce.
bool isHookEvent(std::string_view event);
// Events whose groups are chosen by their matchers; the others run every group.
bool isToolEvent(std::string_view event);

// True when matcher selects one of the tool names: "" and "*" select all;
// otherwise the RE2 pattern must match a whole name (Edit|Write is either
// tool), and a pattern that does not compile selects only a name equal to it.
// With no tool names only "" and "*" match.
bool hookMatches(const std::string& matcher, const std::vector<std::string>& toolNames);

}  // namespace lumivar
