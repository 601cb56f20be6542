/*
 * Reads files whole or in pieces and turns read failures into the ToolErrors the assistant sees.
 * The whole-file readers and the piecewise loop share raiseReadFailure, so a given errno gives the
 * same error code on either path. Only statPath reports its errno to the caller instead of
 * throwing.
 */
#include "files/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/read_file.h"
#include "engine/tool.h"

namespace lumivar {

namespace {

[[noreturn]] void raiseReadFailure(const SysError& e) {
  if (isAccessDenied(e.code)) throw ToolError("access_denied", accessDeniedMessage(e.path));
  throw ToolError("io_error", "读取文件失败：" + e.text());
}

[[noreturn]] void raiseReadFailure(const char* op, const std::string& path, int err) {
  raiseReadFailure(SysError(op, path, err));
}

}  // namespace

std::string accessDeniedMessage(const std::string& path) {
  return "macOS 拒绝访问：" + path +
         "。如果在 桌面/文稿/下载 等受保护的文件夹里，请在「系统设置 › 隐私与安全性 › "
         "文件和文件夹」允许 Lumivar Helper。";
}

bool isAccessDenied(int err) { return err == EACCES || err == EPERM; }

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
    // A read may return fewer bytes than asked for, so this repeats until the piece is full or the
    // file ends; an interrupted read retries at the same offset.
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
    // Checked before the hand-over: with maxBytes 300 KiB and a 400 KiB file, the caller gets the
    // first 256 KiB, then tooLarge. Exactly maxBytes still passes.
    if (total > maxBytes) return StreamEnd::tooLarge;
    // An empty last round, as after a 512 KiB file's two full pieces, makes no call.
    if (used > 0 && !piece(std::string_view(buf.get(), used))) return StreamEnd::stopped;
  }
  return StreamEnd::end;
}

std::string readFileOrThrow(const std::string& path) {
  Expected<std::string> bytes = readFile(path, kNoSizeLimit);
  if (!bytes.ok()) raiseReadFailure(bytes.error());
  return std::move(bytes).value();
}

CurrentFile readFileAtOrThrow(int dir, const std::string& name, const std::string& path) {
  Expected<CurrentFile> file = readFileAt(dir, name, path);
  if (!file.ok()) raiseReadFailure(file.error());
  return std::move(file).value();
}

FileStatus statPath(const std::string& path) {
  FileStatus s;
  // errno means something only after a failure; otherwise err stays 0, which ok() relies on.
  if (::stat(path.c_str(), &s.st) != 0) s.err = errno;
  return s;
}

}  // namespace lumivar
