#pragma once
// An owned file descriptor: closed when the owner goes away.
//
// Move-only; one thread uses an object at a time. Nothing here waits, so
// there is nothing to time out.

#include <unistd.h>

#include <cerrno>

namespace lumivar {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and says how that went: 0, or errno of close (which can report
  // a write that failed late).
  int close() {
    if (fd_ < 0) return 0;
    const int r = ::close(release());
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace lumivar
