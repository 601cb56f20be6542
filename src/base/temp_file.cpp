#include "base/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/digest.h"
#include "base/write_fault.h"

namespace lumivar {

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, std::string());
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Expected<TempFile> TempFile::create(const std::string& dir, std::string_view prefix,
                                    std::string_view suffix) {
  std::string path;
  int err = writeFault(WriteStep::createTemp);
  if (err != 0)
    return SysError{"open", dir + "/" + std::string(prefix) + "…" + std::string(suffix), err};
  err = EEXIST;
  // A clash of 64 random bits is practically impossible; retrying costs nothing.
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    try {
      path = dir + "/" + std::string(prefix) + randomHex(8) + std::string(suffix);
    } catch (const std::exception& e) {
      return SysError{"open", "", 0, e.what()};
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TempFile f(std::move(path));
      f.fd_.reset(fd);
      return f;
    }
    err = errno;
  }
  return SysError{"open", path, err};
}

Expected<void> TempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (const int injected = writeFault(WriteStep::write))
      return SysError{"write", path_, injected};
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return SysError{"write", path_, err};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Expected<void> TempFile::close() {
  if (const int err = fd_.close()) return SysError{"close", path_, err};
  return {};
}

std::string TempFile::keep() {
  fd_.reset();
  return std::exchange(path_, std::string());
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Expected<TempDir> TempDir::create(const std::string& dir, std::string_view prefix) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const int err = errno;
    return SysError{"mkdtemp " + tmpl, "", err};
  }
  return TempDir(std::move(tmpl));
}

std::string tempFolder() {
  const char* t = ::getenv("TMPDIR");
  if (!t || !*t) return "/tmp";
  std::string s = t;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace lumivar
