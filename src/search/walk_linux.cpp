// Linux: getdents64 straight into a reused buffer. opendir would add a stat
// and two fcntl calls per folder and allocate a buffer of its own.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "search/walk_listing.h"

namespace lumivar::walk_detail {

bool listOpenFolder(int dirfd, Listing& out, std::vector<char>& scratch) {
  struct Dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  out.clear();
  if (scratch.size() < 65536) scratch.resize(65536);
  while (true) {
    const long n = ::syscall(SYS_getdents64, dirfd, scratch.data(), scratch.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (long pos = 0; pos < n;) {
      const char* rec = scratch.data() + pos;
      unsigned short reclen;
      unsigned char type;
      std::memcpy(&reclen, rec + offsetof(Dirent64, reclen), sizeof reclen);
      std::memcpy(&type, rec + offsetof(Dirent64, type), sizeof type);
      out.add(rec + offsetof(Dirent64, name), kindOfType(type));
      pos += reclen;
    }
  }
}

}  // namespace lumivar::walk_detail
