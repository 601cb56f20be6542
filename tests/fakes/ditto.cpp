// ditto [--noqtn] SRC DST: copies a folder (or a file) with its modes and
// times, symbolic links as links, merging into DST when it exists.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "fakes/stand_ins.h"

namespace lumivar::sim {

namespace {

namespace fs = std::filesystem;

int failed(const std::string& path, int err) {
  std::fprintf(stderr, "ditto: %s: %s\n", path.c_str(), std::strerror(err));
  return 1;
}

void keepTimes(const fs::path& to, const struct stat& st) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Copies one entry (recursively for a folder); 0 or ditto's exit status.
int copyEntry(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return failed(from, errno);
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) {
    const fs::path target = fs::read_symlink(from, ec);
    if (ec) return failed(from, ec.value());
    fs::remove(to, ec);
    if (::symlink(target.c_str(), to.c_str()) != 0) return failed(to, errno);
    keepTimes(to, st);
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return failed(to, errno);
    for (const auto& entry : fs::directory_iterator(from, ec)) {
      if (int r = copyEntry(entry.path(), to / entry.path().filename())) return r;
    }
    if (ec) return failed(from, ec.value());
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return failed(to, errno);
    keepTimes(to, st);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return failed(from, ENOTSUP);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return failed(to, ec.value());
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return failed(to, errno);
  keepTimes(to, st);
  return 0;
}

}  // namespace

int dittoMain(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (a == "--noqtn" || a == "-V") continue;
    if (a.starts_with("-")) {
      std::fprintf(stderr, "ditto: unknown option %s (not simulated)\n", a.c_str());
      return 1;
    }
    paths.push_back(a);
  }
  if (paths.size() != 2) {
    std::fprintf(stderr, "Usage: ditto [--noqtn] src dst\n");
    return 1;
  }
  struct stat st {};
  if (::lstat(paths[0].c_str(), &st) != 0) return failed(paths[0], errno);
  // A folder's contents go into DST; a file to DST, or into it when DST is a folder.
  fs::path to = paths[1];
  std::error_code ec;
  if (!S_ISDIR(st.st_mode) && fs::is_directory(to, ec)) to /= fs::path(paths[0]).filename();
  if (S_ISDIR(st.st_mode))
    fs::create_directories(to.parent_path().empty() ? "." : to.parent_path(), ec);
  return copyEntry(paths[0], to);
}

}  // namespace lumivar::sim
