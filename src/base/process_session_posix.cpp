// Portable: the session of each process from getsid(); the list of processes
// and the environments they started with from the system. macOS answers
// both through sysctl; elsewhere ps lists them (procps: "e" appends the
// environment after the command).

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/process_internal.h"

#if defined(__APPLE__)
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <sstream>

#include "base/process.h"
#endif

namespace lumivar::process_detail {

namespace {

// Whether text holds marker as a whole entry, entries ending at sep.
bool holdsEntry(std::string_view text, std::string_view marker, char sep) {
  for (size_t at = text.find(marker); at != std::string_view::npos;
       at = text.find(marker, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == sep;
    const bool ends = at + marker.size() == text.size() || text[at + marker.size()] == sep;
    if (starts && ends) return true;
  }
  return false;
}

bool inSession(pid_t pid, pid_t sid) { return ::getsid(pid) == sid; }

}  // namespace

#if defined(__APPLE__)

namespace {

// The arguments and environment the process started with, NUL-separated
// after its argument count; "" when the system does not tell (another
// user's process, or one that has ended).
std::string startingEnvironment(pid_t pid) {
  int argmaxMib[2] = {CTL_KERN, KERN_ARGMAX};
  int argmax = 0;
  size_t size = sizeof argmax;
  if (::sysctl(argmaxMib, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return "";
  std::string buf(static_cast<size_t>(argmax), '\0');
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  size = buf.size();
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0) return "";
  buf.resize(size);
  return buf;
}

}  // namespace

std::vector<pid_t> sessionProcesses(pid_t sid, std::string_view marker) {
  std::vector<pid_t> out;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_UID, static_cast<int>(::getuid())};
  std::vector<struct kinfo_proc> procs;
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return out;
    // Room for the processes started between the two calls.
    procs.resize(size / sizeof(struct kinfo_proc) + 16);
    size = procs.size() * sizeof(struct kinfo_proc);
    if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) == 0) {
      procs.resize(size / sizeof(struct kinfo_proc));
      break;
    }
    if (errno != ENOMEM) return out;
    procs.clear();
  }
  const pid_t self = ::getpid();
  for (const struct kinfo_proc& p : procs) {
    const pid_t pid = p.kp_proc.p_pid;
    if (pid <= 0 || pid == self || p.kp_proc.p_stat == SZOMB) continue;
    if (inSession(pid, sid) ||
        (!marker.empty() && holdsEntry(startingEnvironment(pid), marker, '\0'))) {
      out.push_back(pid);
    }
  }
  return out;
}

#else

std::vector<pid_t> sessionProcesses(pid_t sid, std::string_view marker) {
  std::vector<pid_t> out;
  // ps gets an environment of its own, so that it never carries the marker.
  ProcessOptions o{.path = "/bin/ps",
                   .args = {"-Aww", "-o", "pid=,stat=,command=", "e"},
                   .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}};
  const RunOutput r = runWithTimeout(background(), std::move(o), std::chrono::seconds(10));
  if (!r.ok()) return out;
  std::istringstream lines(r.output);
  const pid_t self = ::getpid();
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    long pid = 0;
    std::string state;
    if (!(fields >> pid >> state) || pid <= 0 || pid == self || state.starts_with("Z")) continue;
    std::string rest;
    std::getline(fields, rest);
    if (inSession(static_cast<pid_t>(pid), sid) ||
        (!marker.empty() && holdsEntry(rest, marker, ' '))) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  return out;
}

#endif

}  // namespace lumivar::process_detail
