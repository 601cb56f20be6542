#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/case_rule.h"
#include "base/path_text.h"

namespace lumivar::case_rule_internal {

namespace {

// The name with every ASCII letter in the other case; false when it has none.
bool swapCase(std::string& name) {
  bool swapped = false;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      swapped = true;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      swapped = true;
    }
  }
  return swapped;
}

}  // namespace

bool askVolume(const std::string& existingPath) {
#ifdef _PC_CASE_SENSITIVE
  // The Mac's own answer: 0 for a case-insensitive volume.
  errno = 0;
  const long sensitive = ::pathconf(existingPath.c_str(), _PC_CASE_SENSITIVE);
  if (sensitive >= 0) return sensitive == 0;
#endif
  // Elsewhere, look the nearest name with a letter up in the other case: the
  // same entry answering means the volume ignores case.
  for (std::string path = existingPath; path != "/" && path != ".";) {
    const std::string parent = parentDir(path);
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (swapCase(name)) {
      struct stat real {};
      struct stat other {};
      if (::lstat(path.c_str(), &real) != 0) return false;
      const std::string swapped = (parent == "/" ? "" : parent) + "/" + name;
      return ::lstat(swapped.c_str(), &other) == 0 && other.st_dev == real.st_dev &&
             other.st_ino == real.st_ino;
    }
    path = parent;
  }
  return false;
}

}  // namespace lumivar::case_rule_internal
