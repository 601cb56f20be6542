/*
 * Walks from "/" to a file's folder one component at a time, holding each folder open so the next
 * step starts from that descriptor and not from a path looked up again. recordFolders notes the
 * identity of each folder passed; openParentFolder later repeats the walk and compares what it
 * meets with those notes. The descriptor and name it yields are what readFileAt and isLinkAt take,
 * so the final lookup stays inside the checked folder. Failures come back as values, and no state
 * is shared between calls.
 */
#include "checkpoints/rewind_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/path_text.h"

namespace lumivar {

namespace {

// An inode number is unique only within its device, so both are needed: device 5, inode 12 gives
// "5:12".
std::string identityOf(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Empty pieces are dropped: "/a//b/" gives "a" and "b", and an empty folder gives none, as for a
// file directly below "/".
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
  // Index into folders: for "/a/b/f", folders[0] belongs to "a" and folders[1] to "b".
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
    // The error code alone cannot tell a link from a plain file, since both can fail with ENOTDIR
    // here, so the entry itself is examined.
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
      // This open follows the link; the identity comparison below decides whether its target is
      // acceptable.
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
      // Opened again without following links, in case another process replaced the new folder
      // meanwhile.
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
      // Returning with only name set is what missing() reports; a plain file in a folder's place
      // counts as missing too.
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
      // With "5:12" recorded and "5:40" found, the walk stops here.
      if (identityOf(st) != *recorded) {
        (link ? walk.relinked : walk.replaced) = walked;
        return walk;
      }
    }
    dir = std::move(opened);
  }
  // Set only after every component passed, so a valid dir means the whole walk succeeded.
  walk.dir = std::move(dir);
  return walk;
}

Expected<CurrentFile> readFileAt(int dir, const std::string& name, const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when a pipe has this name.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("read", path, errno);
  if (S_ISDIR(st.st_mode)) return SysError("read", path, EISDIR);
  // Only the assistant's regular files are rewound; a pipe or a device in
  // their place is someone else's.
  if (!S_ISREG(st.st_mode)) return SysError("read", path, EINVAL, "not a regular file");
  CurrentFile out;
  // Drops the file type bits: 0100644 becomes 0644.
  out.mode = st.st_mode & 07777;
  // Only a size hint; the loop reads to the end even if the file grows.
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

// Also false when the name cannot be examined, for example because it is gone.
bool isLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace lumivar
