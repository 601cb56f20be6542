#include "base/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/temp_file.h"

namespace lumivar {

namespace {

enum class Placing { replace, exclusive };

Expected<void> writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         Placing placing) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Expected<TempFile> tmp = TempFile::create(dir.string(), ".lumivar-", ".tmp");
  if (!tmp.ok()) return tmp.error();
  if (::fchmod(tmp->fd(), mode) != 0) {
    const int err = errno;
    return SysError("chmod", tmp->path(), err);
  }
  if (auto written = tmp->write(bytes); !written.ok()) return written.error();
  if (::fsync(tmp->fd()) != 0) {
    const int err = errno;
    return SysError("sync", tmp->path(), err);
  }
  if (auto closed = tmp->close(); !closed.ok()) return closed.error();
  if (placing == Placing::exclusive) {
    // A hard link, unlike a rename, fails when the name is taken; the
    // temporary name goes with the TempFile.
    if (::link(tmp->path().c_str(), path.c_str()) != 0) {
      const int err = errno;
      return SysError("link " + tmp->path(), path.string(), err);
    }
    return {};
  }
  if (::rename(tmp->path().c_str(), path.c_str()) != 0) {
    const int err = errno;
    return SysError("rename " + tmp->path(), path.string(), err);
  }
  tmp->keep();  // renamed into place: nothing left to remove
  return {};
}

}  // namespace

Expected<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode) {
  return writeFile(path, bytes, mode, Placing::replace);
}

Expected<void> writeFileExclusive(const std::filesystem::path& path, std::string_view bytes,
                                  mode_t mode) {
  return writeFile(path, bytes, mode, Placing::exclusive);
}

}  // namespace lumivar
