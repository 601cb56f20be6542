#pragma once
// Variable references in MCP server definitions ("${NAME}" and
// "${NAME:-fallback}"), filled from the login-shell environment only: the
// helper's own process environment is never consulted.
//
// Pure functions; thread-safe, nothing blocks.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar {

using EnvMap = std::map<std::string, std::string, std::less<>>;

// NAME=value entries as a lookup map: each split at its first "=", entries
// without one skipped, a later duplicate replacing an earlier one.
EnvMap envMap(const std::vector<std::string>& env);

// Every "${NAME}" or "${NAME:-fallback}" replaced by the variable's value when
// env has it non-empty, else by the fallback (empty without one). Nothing
// else in the text is touched.
std::string expandVars(std::string_view text, const EnvMap& env);

}  // namespace lumivar
