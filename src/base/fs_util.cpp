#include "base/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"

namespace lumivar::checkpoint_fs {

std::string errorText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

FileBytes readFile(const std::string& path) {
  FileBytes out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.bytes.reserve(st.st_size);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.err = errno;
      out.bytes.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return errorText("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return std::nullopt;
    return errorText("mkdir", path, errno);
  }
  // mkdir applies the umask; the folder gets the mode as asked.
  if (::chmod(path.c_str(), mode) != 0) return errorText("chmod", path, errno);
  return std::nullopt;
}

std::optional<WriteFailure> replaceFileContent(const std::string& path, std::string_view bytes,
                                               mode_t mode) {
  if (!writeFileAtomic(path, bytes, mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return WriteFailure{errno, errorText("open", path, errno)};
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return WriteFailure{err, errorText("write", path, err)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return WriteFailure{errno, errorText("close", path, errno)};
  return std::nullopt;
}

}  // namespace lumivar::checkpoint_fs
