/*
 * Reads a file into a string through one loop that serves both regular files, whose size is known
 * beforehand, and sources that have to be read until they end.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"

namespace lumivar {

Expected<std::string> readFile(const std::string& path, int64_t maxBytes, FileKind kind) {
  constexpr size_t kChunk = 1 << 20;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    return SysError{"open", path, err};
  }
  // One byte past the limit makes an overrun visible: with maxBytes 10 the cap is 11, and an 11th
  // byte means EFBIG.
  const size_t cap = maxBytes < 0 ? 0 : static_cast<size_t>(maxBytes) + 1;
  struct stat st {};
  const bool statted = ::fstat(fd.get(), &st) == 0;
  const bool regular = statted && S_ISREG(st.st_mode);
  if (kind == FileKind::regularOnly && !regular) {
    return SysError{"read", path, 0, "not a regular file"};
  }
  // A regular file is read in one go into a buffer of its size (plus one byte
  // to notice growth); anything else grows chunk by chunk.
  const size_t want = regular ? static_cast<size_t>(st.st_size) + 1 : kChunk;
  std::string bytes;
  bytes.resize(std::min(want, cap));
  size_t used = 0;
  while (used < cap) {
    // Doubles a full buffer, by 1 MiB at least, up to cap. Since used is below cap there is always
    // room, so a read of 0 can only mean the end.
    if (used == bytes.size()) bytes.resize(std::min(cap, bytes.size() + std::max(kChunk, used)));
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // A pipe with a writer but no data yet ends here with EAGAIN instead of waiting.
      return SysError{"read", path, err};
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > static_cast<size_t>(std::max<int64_t>(maxBytes, 0))) {
    return SysError{"read", path, EFBIG};
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace lumivar
