#pragma once
// The live processes of the machine (on macOS those of this user), for
// fixtures that check what a test left running: by process group, or by a
// marker in the environment a process started with. Linux reads /proc; the
// portable flavour and macOS run ps ("ps -A -o pid=,pgid=,stat=,command=",
// with -E on macOS, e with procps, the environment after the command).
// One call is one snapshot; any thread may call it.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "build_flavour.h"

#if defined(__linux__) && !LUMIVAR_PORTABLE
#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "testing/temp_dir.h"
#else
#include <chrono>
#include <sstream>

#include "base/context.h"
#include "base/process.h"
#endif

namespace lumivar::testutil {

struct ListedProcess {
  pid_t pid = 0;
  pid_t pgid = 0;
  bool zombie = false;
  // With environments: the environment it started with (on macOS after its
  // command line), where a marker variable can be looked for.
  std::string environment;
};

#if defined(__linux__) && !LUMIVAR_PORTABLE

inline std::vector<ListedProcess> listProcesses(bool environments = false) {
  std::vector<ListedProcess> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) {
    ADD_FAILURE() << "cannot list /proc";
    return out;
  }
  while (dirent* e = ::readdir(d.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and brackets.
    const std::string stat = readAll(dir + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    ListedProcess p{pid, static_cast<pid_t>(pgrp), state == 'Z', ""};
    if (environments) p.environment = readAll(dir + "/environ");
    out.push_back(std::move(p));
  }
  return out;
}

#else

inline std::vector<ListedProcess> listProcesses(bool environments = false) {
  // ps gets an environment of its own, so that it does not list itself as
  // carrying the test's marker.
  ProcessOptions o{.path = "/bin/ps",
                   .args = {environments ? "-Aww" : "-A", "-o", "pid=,pgid=,stat=,command="},
                   .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}};
#if defined(__APPLE__)
  if (environments) o.args.push_back("-E");
#else
  if (environments) o.args.push_back("e");  // procps: BSD-style "e"
#endif
  const RunOutput r = runWithTimeout(background(), o, std::chrono::seconds(60));
  std::vector<ListedProcess> out;
  if (!r.ok()) {
    ADD_FAILURE() << "ps: " << r.failure().value_or("");
    return out;
  }
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    ListedProcess p;
    std::string state;
    if (!(fields >> p.pid >> p.pgid >> state)) continue;
    p.zombie = state.starts_with("Z");
    if (environments) std::getline(fields, p.environment);
    out.push_back(std::move(p));
  }
  return out;
}

#endif

// Processes of group pgid that are still running (zombies excluded: an
// orphan's zombie waits for init, which is none of our business).
inline int liveMembers(pid_t pgid) {
  int count = 0;
  for (const ListedProcess& p : listProcesses()) count += p.pgid == pgid && !p.zombie;
  return count;
}

// Pids of live processes whose starting environment holds marker.
inline std::vector<pid_t> markedProcesses(const std::string& marker) {
  std::vector<pid_t> out;
  for (const ListedProcess& p : listProcesses(true)) {
    if (!p.zombie && p.environment.find(marker) != std::string::npos) out.push_back(p.pid);
  }
  return out;
}

}  // namespace lumivar::testutil
