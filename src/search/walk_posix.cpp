// Portable: readdir on a duplicate of the folder's descriptor, so that
// closedir leaves the caller's descriptor open for openat and fstatat.
// Entries whose type the system does not report come back unknown.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "search/walk_listing.h"

namespace lumivar::walk_detail {

bool listOpenFolder(int dirfd, Listing& out, std::vector<char>&) {
  out.clear();
  const int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return false;
  }
  // The duplicate shares the position in the folder: start from its first
  // entry whatever was read through either before.
  ::rewinddir(d);
  bool ok = true;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    out.add(e->d_name, kindOfType(e->d_type));
  }
  ::closedir(d);
  return ok;
}

}  // namespace lumivar::walk_detail
