#include "base/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/digest.h"
#include "base/fs_util.h"
#include "base/mutex.h"
#include "base/write_fault.h"

namespace lumivar {

namespace {

// The names of the temporary files this process has made and not yet
// removed or renamed away, so that a sweep for the leftovers of a killed
// helper can tell them apart with certainty. A name is entered before its
// file is created and leaves after the file is gone.
struct LiveNames {
  Mutex mu;
  std::set<std::string> names GUARDED_BY(mu);
};
LiveNames& live() {
  // Never destroyed: a TempFile of static storage may outlive any static.
  static LiveNames* l = new LiveNames;
  return *l;
}
void forgetName(const std::string& path) {
  LiveNames& l = live();
  MutexLock g(l.mu);
  l.names.erase(path.substr(path.find_last_of('/') + 1));
}

}  // namespace

bool isLiveTempName(const std::string& name) {
  LiveNames& l = live();
  MutexLock g(l.mu);
  return l.names.count(name) > 0;
}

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
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    forgetName(path_);
  }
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
    std::string name;
    try {
      name = std::string(prefix) + randomHex(8) + std::string(suffix);
      path = dir + "/" + name;
      LiveNames& l = live();
      MutexLock g(l.mu);
      l.names.insert(name);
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
    forgetName(path);
  }
  return SysError{"open", path, err};
}

Expected<void> TempFile::write(std::string_view bytes) {
  return writeAllTo(fd_.get(), bytes, path_);
}

Expected<void> TempFile::close() {
  if (const int err = fd_.close()) return SysError{"close", path_, err};
  return {};
}

std::string TempFile::keep() {
  fd_.reset();
  if (!path_.empty()) forgetName(path_);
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
