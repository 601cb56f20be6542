// Linux: /proc holds each process's session ("pid (comm) state ppid pgrp
// session ...") and the environment it started with.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/process_internal.h"

namespace lumivar::process_detail {

namespace {

// The file's bytes ("" when it cannot be read); /proc files report no size.
std::string readProcFile(int dirfd, const char* name) {
  const UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd.valid()) return out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read cut short by a signal is tried again; other errors count as the end, so what was read
    // until then is returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Walks /proc and takes a process if its session is sid or, failing that, if its starting
// environment holds marker as a whole entry. An empty marker switches the second test off. We
// leave ourselves out, and the list is empty when /proc cannot be opened.
std::vector<pid_t> sessionProcesses(pid_t sid, std::string_view marker) {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return out;
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    // Both files are read through this one descriptor, so they belong to the same process: if it
    // ends and its pid is reused, the reads fail instead of describing the newcomer.
    const UniqueFd dir(::openat(dirfd(proc.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    // Another user's processes are out of reach of our signals anyway.
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != uid) continue;
    const std::string stat = readProcFile(dir.get(), "stat");
    // The command name may hold spaces and parentheses itself, so the last ')' ends it: in "7 (a)
    // b) S 1 7 7" the state is two characters after it and the numbers follow.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat.c_str() + close + 3, "%ld %ld %ld", &ppid, &pgrp, &session) != 3) continue;
    if (session == sid) {
      out.push_back(static_cast<pid_t>(pid));
      continue;
    }
    if (marker.empty()) continue;
    const std::string env = readProcFile(dir.get(), "environ");
    // A match counts only between NULs or the ends of the buffer: marker "M=ab" is found neither
    // in "XM=ab" nor in "M=abc".
    for (size_t at = env.find(marker); at != std::string::npos; at = env.find(marker, at + 1)) {
      const bool starts = at == 0 || env[at - 1] == '\0';
      const bool ends = at + marker.size() == env.size() || env[at + marker.size()] == '\0';
      if (starts && ends) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  return out;
}

}  // namespace lumivar::process_detail
