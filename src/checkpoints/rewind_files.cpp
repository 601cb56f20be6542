#include "checkpoints/rewind_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "base/digest.h"
#include "base/file_time.h"
#include "base/fs_util.h"
#include "base/path_text.h"
#include "base/write_fault.h"

namespace lumivar {

namespace {

// Whether a link's change time lies clearly before since. File times come
// from a coarse clock (a few milliseconds on Linux, a second on HFS+), the
// change's time from a fine one: a link made up to two seconds before the
// change counts as made after it, which errs on the side of a conflict.
bool clearlyBefore(const timespec& linkTime, const timespec& since) {
  constexpr time_t kMargin = 2;
  const time_t bound = since.tv_sec - kMargin;
  return linkTime.tv_sec < bound || (linkTime.tv_sec == bound && linkTime.tv_nsec < since.tv_nsec);
}

std::vector<std::string> components(std::string_view folder) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < folder.size()) {
    size_t j = folder.find('/', i);
    if (j == std::string_view::npos) j = folder.size();
    if (j > i) out.emplace_back(folder.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Expected<void> writeAllTo(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    if (const int injected = writeFault(WriteStep::write)) return SysError("write", path, injected);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return SysError("write", path, err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

FolderWalk openParentFolder(const std::string& path, const timespec& since, bool create,
                            mode_t mode) {
  FolderWalk walk;
  const std::string clean = cleanPath(path);
  if (clean.front() != '/' || clean == "/") {
    walk.error = SysError("open", path, EINVAL);
    return walk;
  }
  const size_t slash = clean.rfind('/');
  walk.name = clean.substr(slash + 1);
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    walk.error = SysError("open", "/", errno);
    return walk;
  }
  std::string walked;
  for (const std::string& c : components(std::string_view(clean).substr(0, slash))) {
    walked += "/" + c;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), c.c_str(), kFlags);
    int err = fd < 0 ? errno : 0;
    struct stat st {};
    if (fd < 0 && err != ENOENT && ::fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      // A link that was there before the first change was gone through by
      // the change too; a newer one leads somewhere the change never was.
      if (!clearlyBefore(changedTime(st), since)) {
        walk.relinked = walked;
        return walk;
      }
      fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      err = fd < 0 ? errno : 0;
    } else if (fd < 0 && err == ENOENT && create) {
      if (::mkdirat(dir.get(), c.c_str(), mode) != 0) {
        walk.error = SysError("mkdir", walked, errno);
        return walk;
      }
      fd = ::openat(dir.get(), c.c_str(), kFlags);
      err = fd < 0 ? errno : 0;
      // mkdir applies the umask; the folder gets the mode as asked.
      if (fd >= 0 && ::fchmod(fd, mode) != 0) {
        walk.error = SysError("chmod", walked, errno);
        ::close(fd);
        return walk;
      }
    }
    if (fd < 0) {
      if (!create && (err == ENOENT || err == ENOTDIR)) return walk;  // missing
      walk.error = SysError(create ? "mkdir" : "open", walked, err);
      return walk;
    }
    dir.reset(fd);
  }
  walk.dir = std::move(dir);
  return walk;
}

Expected<CurrentFile> readFileAt(int dir, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("read", path, errno);
  if (S_ISDIR(st.st_mode)) return SysError("read", path, EISDIR);
  // Only the assistant's regular files are rewound; a pipe or a device in
  // their place is someone else's.
  if (!S_ISREG(st.st_mode)) return SysError("read", path, EINVAL, "not a regular file");
  CurrentFile out;
  out.mode = st.st_mode & 07777;
  out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool isLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Expected<void, WriteFailure> replaceFileContentAt(int dir, const std::string& name,
                                                  const std::string& path, std::string_view bytes,
                                                  mode_t mode) {
  std::string tmp;
  int fd = -1;
  int createErr = 0;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    try {
      tmp = ".lumivar-" + randomHex(8) + ".tmp";
    } catch (const std::exception&) {
      createErr = EIO;
      break;
    }
    if (const int injected = writeFault(WriteStep::createTemp)) {
      createErr = injected;
      break;
    }
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    createErr = fd < 0 ? errno : 0;
    if (fd < 0 && createErr != EEXIST) break;
  }
  const std::string tmpPath = parentDir(path) + "/" + tmp;
  if (fd >= 0) {
    // Once the temporary file exists the folder takes new files: a failure
    // from here on (a full disk) would only be made worse by writing in place.
    UniqueFd file(fd);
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
  // Writing in place pays only where the folder refuses new files; after a
  // full disk, a quota or an I/O error it would only cut the file short.
  if (!folderRefusesNewFiles(createErr)) {
    return WriteFailure{SysError("open", tmpPath, createErr), false};
  }
  // Never through a link.
  UniqueFd direct(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!direct.valid()) return WriteFailure{SysError("open", path, errno), false};
  if (auto written = writeAllTo(direct.get(), bytes, path); !written.ok()) {
    return WriteFailure{written.error(), true};
  }
  if (const int err = direct.close()) return WriteFailure{SysError("close", path, err), true};
  return {};
}

}  // namespace lumivar
