#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/digest.h"

namespace lumivar {

namespace {

std::string failure(std::string_view op, const std::filesystem::path& p, int err) {
  std::string s(op);
  s += ' ';
  s += p.string();
  s += ": ";
  s += std::strerror(err);
  return s;
}

// Owns the temporary file until it has been renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    closeFd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates the file exclusively in dir; nullopt or the failure text.
  std::optional<std::string> create(const std::filesystem::path& dir) {
    std::filesystem::path p;
    int err = EEXIST;
    // A clash of 64 random bits is practically impossible; retrying costs nothing.
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
      try {
        p = dir / (".lumivar-" + randomHex(8) + ".tmp");
      } catch (const std::exception& e) {
        return std::string("open: ") + e.what();
      }
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(p);
        return std::nullopt;
      }
      err = errno;
    }
    return failure("open", p, err);
  }

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Closes the descriptor; returns 0 or the errno of close.
  int closeFd() {
    if (fd_ < 0) return 0;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }
  // After a successful rename there is nothing left to remove.
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::optional<std::string> writeFileAtomic(const std::filesystem::path& path,
                                           std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  TempFile tmp;
  if (auto err = tmp.create(dir)) return err;
  if (::fchmod(tmp.fd(), mode) != 0) return failure("chmod", tmp.path(), errno);
  if (int err = writeAll(tmp.fd(), bytes)) return failure("write", tmp.path(), err);
  if (::fsync(tmp.fd()) != 0) return failure("sync", tmp.path(), errno);
  if (int err = tmp.closeFd()) return failure("close", tmp.path(), err);
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return failure("rename " + tmp.path().string(), path, errno);
  }
  tmp.release();
  return std::nullopt;
}

}  // namespace lumivar
