#include "checkpoints/rewind_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "base/digest.h"
#include "base/fs_util.h"
#include "base/path_text.h"
#include "base/write_fault.h"

namespace lumivar {

namespace {

std::string identityOf(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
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

std::vector<std::string> recordFolders(const std::string& path) {
  std::vector<std::string> ids;
  const std::string clean = cleanPath(path);
  if (clean.empty() || clean.front() != '/') return ids;
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& c : components(std::string_view(clean).substr(0, clean.rfind('/')))) {
    if (!dir.valid()) break;
    // Through links, as the change itself goes.
    UniqueFd next(::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!next.valid() || ::fstat(next.get(), &st) != 0) break;
    ids.push_back(identityOf(st));
    dir = std::move(next);
  }
  return ids;
}

FolderWalk openParentFolder(const std::string& path, const std::vector<std::string>& folders,
                            bool create, mode_t mode) {
  FolderWalk walk;
  const std::string clean = cleanPath(path);
  if (clean.empty() || clean.front() != '/' || clean == "/") {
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
  size_t depth = 0;
  bool made = false;  // a folder on the way was made here: the rest is new
  for (const std::string& c : components(std::string_view(clean).substr(0, slash))) {
    walked += "/" + c;
    const std::string* recorded = depth < folders.size() ? &folders[depth] : nullptr;
    ++depth;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), c.c_str(), kFlags);
    int err = fd < 0 ? errno : 0;
    struct stat st {};
    const bool link = fd < 0 && err != ENOENT &&
                      ::fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(st.st_mode);
    if (link) {
      // Only a link that leads to the recorded folder, which the change
      // went through, is followed.
      if (!recorded || made) {
        walk.relinked = walked;
        return walk;
      }
      fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        // Leading nowhere, the recorded folder is gone: nothing to read,
        // and none to make through a link.
        if (!create && (errno == ENOENT || errno == ENOTDIR)) return walk;
        walk.relinked = walked;
        return walk;
      }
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
      made = fd >= 0;
    }
    if (fd < 0) {
      if (!create && (err == ENOENT || err == ENOTDIR)) return walk;  // missing
      walk.error = SysError(create ? "mkdir" : "open", walked, err);
      return walk;
    }
    UniqueFd opened(fd);
    if (recorded && !made) {
      if (::fstat(opened.get(), &st) != 0) {
        walk.error = SysError("open", walked, errno);
        return walk;
      }
      if (identityOf(st) != *recorded) {
        (link ? walk.relinked : walk.replaced) = walked;
        return walk;
      }
    }
    dir = std::move(opened);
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
