#include "files/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/tool.h"

namespace lumivar {

namespace {

constexpr size_t kChunk = 1 << 20;

[[noreturn]] void raiseReadFailure(const char* op, const std::string& path, int err) {
  if (isAccessDenied(err)) throw ToolError("access_denied", accessDeniedMessage(path));
  throw ToolError("io_error", "读取文件失败：" + systemErrorText(op, path, err));
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string accessDeniedMessage(const std::string& path) {
  return "macOS 拒绝访问：" + path +
         "。如果在 桌面/文稿/下载 等受保护的文件夹里，请在「系统设置 › 隐私与安全性 › "
         "文件和文件夹」允许 Lumivar Helper。";
}

bool isAccessDenied(int err) { return err == EACCES || err == EPERM; }

std::string systemErrorText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::optional<std::string> readFileUpTo(const std::string& path, int64_t maxBytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) raiseReadFailure("open", path, errno);
  const size_t cap = maxBytes < 0 ? 0 : static_cast<size_t>(maxBytes) + 1;
  struct stat st {};
  size_t want = kChunk;
  // A regular file is read in one go into a buffer of its size (plus one byte
  // to notice growth); anything else grows chunk by chunk.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    want = static_cast<size_t>(st.st_size) + 1;
  }
  std::string bytes;
  bytes.resize(std::min(want, cap));
  size_t used = 0;
  while (used < cap) {
    if (used == bytes.size()) bytes.resize(std::min(cap, bytes.size() + std::max(kChunk, used)));
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      raiseReadFailure("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > static_cast<size_t>(std::max<int64_t>(maxBytes, 0))) return std::nullopt;
  bytes.resize(used);
  return bytes;
}

StreamEnd streamFile(const std::string& path, int64_t maxBytes,
                     const std::function<bool(std::string_view)>& piece) {
  // Small enough to stay in the cache while the caller makes its passes over
  // it, and reused, so that a large file costs no fresh memory.
  constexpr size_t kPiece = 256 * 1024;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) raiseReadFailure("open", path, errno);
  std::unique_ptr<char[]> buf(new char[kPiece]);
  int64_t total = 0;
  bool eof = false;
  while (!eof) {
    size_t used = 0;
    while (used < kPiece) {
      const ssize_t n = ::read(fd.get(), buf.get() + used, kPiece - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) raiseReadFailure("read", path, errno);
      if (n == 0) {
        eof = true;
        break;
      }
      used += static_cast<size_t>(n);
    }
    total += static_cast<int64_t>(used);
    if (total > maxBytes) return StreamEnd::tooLarge;
    if (used > 0 && !piece(std::string_view(buf.get(), used))) return StreamEnd::stopped;
  }
  return StreamEnd::end;
}

std::string readFileOrThrow(const std::string& path) {
  return *readFileUpTo(path, std::numeric_limits<int64_t>::max() - 1);
}

FileStatus statPath(const std::string& path) {
  FileStatus s;
  if (::stat(path.c_str(), &s.st) != 0) s.err = errno;
  return s;
}

}  // namespace lumivar
