#pragma once
// A file's modification time from its status, under the field name each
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

}  // namespace lumivar
