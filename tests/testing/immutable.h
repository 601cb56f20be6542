#pragma once
// Sets the file-system "immutable" attribute for the life of the object: an
// immutable folder takes no new entries (even from root), an immutable file
// no writes. Linux sets FS_IMMUTABLE_FL, macOS the user flag UF_IMMUTABLE;
// not every file system has it, nor every system (ok() says). One thread uses
// an object; nothing waits.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace lumivar::testutil {

class Immutable {
 public:
  explicit Immutable(const std::filesystem::path& p) : path_(p) { ok_ = set(true); }
  ~Immutable() {
    if (ok_) set(false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
#if defined(__linux__)
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
#elif defined(__APPLE__)
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return false;
    const auto flags = on ? (st.st_flags | UF_IMMUTABLE) : (st.st_flags & ~UF_IMMUTABLE);
    return ::lchflags(path_.c_str(), flags) == 0;
#else
    (void)on;
    return false;
#endif
  }
  std::filesystem::path path_;
  bool ok_ = false;
};

}  // namespace lumivar::testutil
