#pragma once
// A file's modification and status-change times from its status, under the field name each
// system gives it. Pure; thread-safe.

#include <sys/stat.h>

#include <ctime>

namespace lumivar {

inline timespec modifiedTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// The last change of the entry itself (creation, rename, owner, mode); no
// call can set it back.
inline timespec changedTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

}  // namespace lumivar
