// Decoding an image file, with the system image tool for formats that the
// built-in decoders do not know.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/process.h"
#include "computer/image.h"
#include "platform/locations.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

// A folder of our own under the system's temporary folder, removed with its
// contents on every exit.
class TempFolder {
 public:
  explicit TempFolder(const char* prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) {
      path_ = tmpl;
    } else {
      error_ = "mkdtemp " + tmpl + ": " + std::strerror(errno);
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  fs::path path_;
  std::string error_;
};

std::optional<std::string> readWholeFile(const std::string& path, std::string& out) {
  // Non-blocking open and a type check: a FIFO named like a picture must not
  // stall the job in open() or read(), where no context reaches.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "read " + path + ": not a regular file";
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return err;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

ImageOrError convertWithSystemTool(const ContextPtr& ctx, const std::string& path, Duration limit) {
  TempFolder dir("lumivar-image-");
  if (!dir.error().empty()) return ImageError{dir.error()};
  const std::string out = (dir.path() / "image.png").string();
  // A relative name starting with "-" would read as an option.
  const std::string input = path.starts_with("/") ? path : fs::absolute(path).string();
  ProcessOptions run;
  run.path = systemTool("sips");
  run.args = {"-s", "format", "png", input, "--out", out};
  const RunOutput r = runWithTimeout(ctx, std::move(run), limit);
  if (r.failure) {
    // With no output at all (the tool missing, say) the failure itself is the only clue.
    return ImageError{"sips 转换失败：" + (r.output.empty() ? *r.failure : r.output)};
  }
  std::string png;
  if (auto err = readWholeFile(out, png)) return ImageError{*err};
  return decodeImage(png);
}

}  // namespace

ImageOrError decodeImageFile(const ContextPtr& ctx, const std::string& path, Duration toolLimit) {
  std::string bytes;
  if (auto err = readWholeFile(path, bytes)) return ImageError{*err};
  ImageOrError decoded = decodeImage(bytes);
  if (std::holds_alternative<Image>(decoded)) return decoded;
  return convertWithSystemTool(ctx, path, toolLimit);
}

}  // namespace lumivar
