#include "base/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/path_text.h"
#include "base/write_fault.h"

namespace lumivar {

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFolderNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string homeOrRoot() {
  std::string home = homeDirectory();
  return isFolder(home) ? home : "/";
}

std::string projectOrHome(const std::string& project) {
  return !project.empty() && isFolder(project) ? project : homeOrRoot();
}

Expected<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = mkdirAll(path.substr(0, slash), mode); !made.ok()) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST) return {};
    return SysError("mkdir", path, err);
  }
  // mkdir applies the umask; the folder gets the mode as asked.
  if (::chmod(path.c_str(), mode) != 0) {
    const int err = errno;
    return SysError("chmod", path, err);
  }
  return {};
}

bool folderRefusesNewFiles(int err) { return err == EACCES || err == EPERM; }

Expected<void, WriteFailure> replaceFileContent(const std::string& path, std::string_view bytes,
                                                mode_t mode) {
  const Expected<void> atomic = writeFileAtomic(path, bytes, mode);
  if (atomic.ok()) return {};
  // Writing in place trades the all-or-nothing replace for a chance to
  // write at all; that pays only where the folder refuses the temporary
  // file or the rename. A full disk, a quota or an I/O error would only cut
  // the real file short.
  if (!folderRefusesNewFiles(atomic.error().code)) return WriteFailure{atomic.error(), false};
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    const int err = errno;
    return WriteFailure{SysError("open", path, err), false};
  }
  while (!bytes.empty()) {
    if (const int injected = writeFault(WriteStep::write)) {
      return WriteFailure{SysError("write", path, injected), true};
    }
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return WriteFailure{SysError("write", path, err), true};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (const int err = fd.close()) return WriteFailure{SysError("close", path, err), true};
  return {};
}

Expected<std::string> moveAside(const std::string& path, const std::string& tag) {
  const std::string base = path + "." + tag;
  std::string target = base;
  struct stat st {};
  for (int n = 2; ::lstat(target.c_str(), &st) == 0; ++n) {
    if (n > 1000) return SysError("rename", path, EEXIST);
    target = base + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return SysError("rename", path, err);
  }
  return target;
}

std::optional<FileId> fileIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::string realPathOf(const std::string& path) {
  std::string existing = path, rest;
  struct stat st {};
  while (::lstat(existing.c_str(), &st) != 0 && existing != "/" && existing != ".") {
    const std::string parent = parentDir(existing);
    rest = "/" + existing.substr(existing.find_last_of('/') + 1) + rest;
    existing = parent;
  }
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(existing.c_str(), nullptr),
                                                         std::free);
  if (!real) return path;
  const std::string out = real.get();
  if (out == "/" && !rest.empty()) return rest;
  return out + rest;
}

FolderOpen openFolderNoFollow(const std::string& folder, bool create, mode_t mode) {
  FolderOpen out;
  if (folder.empty() || folder.front() != '/') {
    out.error = SysError("open", folder, EINVAL);
    return out;
  }
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    out.error = SysError("open", "/", errno);
    return out;
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::string walked;
  const std::string clean = cleanPath(folder);
  for (size_t i = 1; i < clean.size();) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    const std::string name = clean.substr(i, j - i);
    i = j + 1;
    walked += "/" + name;
    int fd = ::openat(dir.get(), name.c_str(), kFlags);
    int err = fd < 0 ? errno : 0;
    if (fd < 0 && err == ENOENT && create) {
      // Someone else may make it at the same moment: then it is opened as
      // theirs, under the same rule.
      if (::mkdirat(dir.get(), name.c_str(), mode) == 0) {
        fd = ::openat(dir.get(), name.c_str(), kFlags);
        err = fd < 0 ? errno : 0;
        // mkdir applies the umask; the folder gets the mode as asked.
        if (fd >= 0 && ::fchmod(fd, mode) != 0) {
          out.error = SysError("chmod", walked, errno);
          ::close(fd);
          return out;
        }
      } else if (errno == EEXIST) {
        fd = ::openat(dir.get(), name.c_str(), kFlags);
        err = fd < 0 ? errno : 0;
      } else {
        out.error = SysError("mkdir", walked, errno);
        return out;
      }
    }
    if (fd < 0) {
      // O_NOFOLLOW reports a link as ELOOP on one system and ENOTDIR (with
      // O_DIRECTORY) on another: ask the entry itself.
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        out.link = walked;
      } else if (err != ENOENT) {
        out.error = SysError("open", walked, err);
      }
      return out;
    }
    dir.reset(fd);
  }
  out.dir = std::move(dir);
  return out;
}

}  // namespace lumivar
