/*
 * Reads whole files and creates folder chains for the checkpoint code, reporting failures as
 * values, an errno or a text, and not by throwing.
 */
#include "checkpoints/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumivar::checkpoint_fs {

std::string errorText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

FileBytes readFile(const std::string& path) {
  FileBytes out;
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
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
      // Drops what was read so far, so a partial file cannot be taken for the whole.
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
    // A folder that already exists keeps its mode; only folders made here get the one asked for.
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return errorText("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another thread or process may have created it since the stat above.
    if (errno == EEXIST) return std::nullopt;
    return errorText("mkdir", path, errno);
  }
  // mkdir applies the umask; the folder gets the mode as asked.
  if (::chmod(path.c_str(), mode) != 0) return errorText("chmod", path, errno);
  return std::nullopt;
}

}  // namespace lumivar::checkpoint_fs
