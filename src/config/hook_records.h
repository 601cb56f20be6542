#pragma once
// The hook records that discovery produces and the hook tool runs: per event
// name, the hook groups in the order the configuration sources gave them.
// Plain values; copy freely, no thread rules of their own.

#include <map>
#include <string>
#include <vector>

namespace lumivar {

// One command to run. Type is always "command" (discovery drops others);
// Command is the shell text with "${KORVEL_PLUGIN_ROOT}" already replaced;
// Timeout is in whole seconds, 1 to 3600, 60 when not configured.
struct hookCommand {
  std::string Type = "command";
  std::string Command;
  int Timeout = 60;
};

// One matcher with its commands. Matcher is a tool-name pattern (empty or
// "*" matches every tool); Source the configuration source's name; Root the
// plugin's folder when a plugin defined the group, else empty; Hooks is
// never empty.
struct hookGroup {
  std::string Matcher;
  std::string Source;
  std::string Root;
  std::vector<hookCommand> Hooks;
};

// Event name -> its groups, in configuration order.
using HookMap = std::map<std::string, std::vector<hookGroup>>;

}  // namespace lumivar
