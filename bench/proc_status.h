#pragma once
// Memory figures of a process as Linux reports them, for the benchmarks that
// watch the helper's resident set. Benchmarks run on this Linux machine only.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace lumivar::bench {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM", or "RssAnon" for
// the private part without the pages of shared libraries); -1 when missing.
inline long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace lumivar::bench
