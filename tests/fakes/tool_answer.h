#pragma once
// What every stand-in system tool of the simulated Mac shares: the
// simulation folder (LUMIVAR_SIM_DIR) and its config.json, the per-tool
// overrides, and the records appended to calls.jsonl.
//
// Overrides: config.json "tools": {"<tool>": {"stdout", "stderr", "exit",
// "hang", "times", "answers": {"<last argument>": {the same}}}}. An entry of
// "answers" for the call's last argument comes before the tool's own entry.
// An entry with "times": N applies to the first N calls it matches only (the
// count, shared by all processes, is kept in tools.count under a lock).
//
// Single-threaded programs; records are appended with one write each, so the
// lines of concurrent processes never interleave.

#include <string>
#include <vector>

#include "base/json.h"

namespace lumivar::sim {

struct ToolAnswer {
  std::string out{};
  std::string err{};
  int exit = 0;
  bool hang = false;
};

// The whole file, or "" when it cannot be read.
std::string readWhole(const std::string& path);

// The simulation folder, "" when LUMIVAR_SIM_DIR is unset or empty.
std::string simDir();

// config.json of the folder; an empty object when missing or malformed.
json::Value readConfig(const std::string& dir);

// Applies the members an override entry gives; returns whether it gave any.
bool applyOverride(const json::Value& entry, ToolAnswer& a);

// Applies the override config.json has for this call of the tool, if any
// (see above); returns whether one applied. dir may be "" (no counting:
// an entry with "times" then never applies).
bool toolOverride(const std::string& dir, const json::Value& config, const std::string& tool,
                  const std::vector<std::string>& args, ToolAnswer& a);

// {"call": "exec", "argv": [tool, args...]}
json::Record execRecord(const std::string& tool, const std::vector<std::string>& args);

// Appends one line to calls.jsonl in dir; nothing when dir is "".
void appendRecord(const std::string& dir, const json::Value& record);

// Writes the answer's output and gives its exit status; a hanging answer
// never returns (until its process group is killed).
int finish(const ToolAnswer& a);

}  // namespace lumivar::sim
