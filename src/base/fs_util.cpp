/*
 * Asks what kind of entry a path is, makes folders, replaces file content and walks to folders,
 * turning a failed system call's errno into a SysError that names the path. Replacement runs
 * through replaceFileContentAt: a temporary beside the target takes the bytes from writeAllTo, is
 * synced, closed and renamed, and a direct write is the fallback. writeFault is asked before a
 * temporary is made and before bytes are written, so a failure can be injected at either point.
 * Nothing is kept between calls; the order of steps within a function carries its guarantees.
 */
#include "base/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/digest.h"
#include "base/fd.h"
#include "base/path_text.h"
#include "base/write_fault.h"

namespace lumivar {

bool isFolder(const std::string& path) {
  // A failed stat gives false whatever its reason, so an empty path or one that cannot be searched
  // counts as no folder.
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
  // An existing folder returns here with its mode untouched; mode is for folders made by this
  // call.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  // For "/a/b/c" with nothing there, the recursion goes down to "/a" and the folders are made on
  // the way back. A slash at position 0, or none at all, ends it.
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = mkdirAll(path.substr(0, slash), mode); !made.ok()) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // The entry can appear after the stat above: another caller made it, or path is "/a/b/" and
    // the recursion has just made "/a/b".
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

Expected<void> writeAllTo(int fd, std::string_view bytes, const std::string& path) {
  // write may take fewer bytes than offered, so each round drops what was taken: 10 bytes with 4
  // accepted leave 6. Empty input succeeds without a call.
  while (!bytes.empty()) {
    if (const int injected = writeFault(WriteStep::write)) return SysError("write", path, injected);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so a fixed code stands in for what would be a stale
      // one.
      const int err = n < 0 ? errno : EIO;
      return SysError("write", path, err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Expected<void, WriteFailure> replaceFileContentAt(int dir, const std::string& name,
                                                  const std::string& path, std::string_view bytes,
                                                  mode_t mode) {
  // The temporary file sits in name's own folder, so that the rename stays
  // within one file system and replaces name in one step.
  const std::string folder = name.substr(0, name.rfind('/') + 1);
  std::string tmpName;
  int fd = -1;
  int createErr = 0;
  // Only a name that is already taken (EEXIST) is tried again, with new digits, up to 8 times.
  // Other failures leave the loop with their code in createErr, which decides below whether a
  // direct write is allowed.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    try {
      tmpName = ".lumivar-" + randomHex(8) + ".tmp";
    } catch (const std::exception&) {
      // Without random digits there is no name to try. EIO does not count as a refusal by the
      // folder, so the target is left alone.
      createErr = EIO;
      break;
    }
    if (const int injected = writeFault(WriteStep::createTemp)) {
      createErr = injected;
      break;
    }
    // O_EXCL refuses an entry that already exists, so the file is this call's own and may be
    // unlinked on failure. It starts as 0600; fchmod sets the real mode later, free of the umask.
    fd = ::openat(dir, (folder + tmpName).c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    createErr = fd < 0 ? errno : 0;
    if (fd < 0 && createErr != EEXIST) break;
  }
  // For name "sub/a.txt", tmp is "sub/" plus tmpName, relative to dir for the system calls, while
  // tmpPath is the full form for error texts. A bare "a.txt" has an empty folder part, since npos
  // + 1 wraps to 0.
  const std::string tmp = folder + tmpName;
  const std::string tmpPath = joinPath(parentDir(path), tmpName);
  if (fd >= 0) {
    // Once the temporary file exists the folder takes new files: a failure
    // from here on (a full disk) would only be made worse by writing in place.
    UniqueFd file(fd);
    // The rename comes last so that name never leads to a half-written file. The close is checked
    // before it because some file systems report a failed write only then. Every early return
    // meets the one unlinkat below.
    const auto put = [&]() -> Expected<void> {
      if (::fchmod(file.get(), mode) != 0) return SysError("chmod", tmpPath, errno);
      if (auto written = writeAllTo(file.get(), bytes, tmpPath); !written.ok()) return written;
      if (::fsync(file.get()) != 0) return SysError("sync", tmpPath, errno);
      if (const int err = file.close()) return SysError("close", tmpPath, err);
      if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        return SysError("rename " + tmpPath, path, errno);
      }
      return {};
    };
    Expected<void> done = put();
    if (!done.ok()) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return WriteFailure{done.error(), false};
    }
    return {};
  }
  // Writing in place trades the all-or-nothing replace for a chance to write
  // at all; that pays only where the folder refuses new files. A full disk,
  // a quota or an I/O error would only cut the real file short.
  if (!folderRefusesNewFiles(createErr)) {
    return WriteFailure{SysError("open", tmpPath, createErr), false};
  }
  UniqueFd direct(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  // O_TRUNC empties the file within a successful open. A failed open has changed nothing and
  // reports touched as false; failures after this line report true.
  if (!direct.valid()) return WriteFailure{SysError("open", path, errno), false};
  if (auto written = writeAllTo(direct.get(), bytes, path); !written.ok()) {
    return WriteFailure{written.error(), true};
  }
  if (const int err = direct.close()) return WriteFailure{SysError("close", path, err), true};
  return {};
}

Expected<void, WriteFailure> replaceFileContent(const std::string& path, std::string_view bytes,
                                                mode_t mode) {
  // A relative path starts at the working folder and an absolute one ignores AT_FDCWD, so path can
  // serve as both the name and the error text.
  return replaceFileContentAt(AT_FDCWD, path, path, bytes, mode);
}

Expected<std::string> moveAside(const std::string& path, const std::string& tag) {
  const std::string base = path + "." + tag;
  std::string target = base;
  struct stat st {};
  // lstat also sees a dangling link as a taken name. If "x.bad" and "x.bad-2" exist, the loop
  // stops at "x.bad-3"; once "-1000" is taken too, the call gives up.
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
  // Inode numbers are unique only within one device, so the pair is needed.
  return FileId{st.st_dev, st.st_ino};
}

std::string realPathOf(const std::string& path) {
  std::string existing = path, rest;
  struct stat st {};
  // Cuts names off the end until an entry is found: with only "/l" present, "/l/new/x" ends as
  // existing "/l" and rest "/new/x". A dangling link also stops the loop, since lstat sees the
  // link itself.
  while (::lstat(existing.c_str(), &st) != 0 && existing != "/" && existing != ".") {
    const std::string parent = parentDir(existing);
    rest = "/" + existing.substr(existing.find_last_of('/') + 1) + rest;
    existing = parent;
  }
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(existing.c_str(), nullptr),
                                                         std::free);
  if (!real) return path;
  const std::string out = real.get();
  // rest begins with a slash, so adding it to "/" would give "//x".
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
  // Each name is opened relative to the folder before it, so swapping an earlier component during
  // the walk cannot redirect it. For "/a/b", i goes 1, 3, 5; a plain "/" skips the loop and yields
  // the root.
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
        // A folder made by someone else keeps its mode; fchmod is called only in the branch above.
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
