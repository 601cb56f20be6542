#pragma once
// Helpers for the tests of the simulated Mac's stand-in tools: running a
// stand-in from the build's tree, reading records, and watching processes
// the stand-ins started (which are nobody's children in the test).

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace lumivar::testutil {

// A stand-in at its macOS path in the build's simulated Mac.
inline std::string simTool(const std::string& macPath) { return LUMIVAR_SIM_ROOT + macPath; }

// Runs a stand-in to its end, reading its output until every writer has
// closed it: a stand-in that left a process holding the caller's pipes
// would run into the limit and fail as "timed out".
inline RunOutput runTool(const std::string& macPath, std::vector<std::string> args) {
  ProcessOptions o{.path = simTool(macPath), .args = std::move(args)};
  o.outputGrace = std::nullopt;
  return runWithTimeout(background(), std::move(o), std::chrono::seconds(60));
}

// True while the process exists and has not ended (a zombie has ended).
inline bool processLives(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

inline long long number(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->toDouble() ? static_cast<long long>(*m->toDouble()) : -1000;
}
inline std::string text(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->asString() ? *m->asString() : "<none>";
}

// Writes an executable shell script.
inline void writeScript(const std::filesystem::path& path, const std::string& body) {
  writeAll(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace lumivar::testutil
