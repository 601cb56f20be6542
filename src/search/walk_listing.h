#pragma once
// Listing one open folder for the walk (walk.cpp): every entry but "." and
// "..", with the type the listing itself tells, unknown where it tells none
// (the walk then asks fstatat). Built from walk_linux.cpp (the kernel's listing call into a
// reused buffer) or walk_posix.cpp (readdir on a duplicate of the folder's
// descriptor), chosen at build time. Plain functions; each call touches only
// its arguments, so threads may list folders at once with their own.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::walk_detail {

enum class Kind : unsigned char { file, dir, link, other, unknown };

// The kind of a listing's type field (DT_*).
inline Kind kindOfType(unsigned char type) {
  switch (type) {
    case DT_REG:
      return Kind::file;
    case DT_DIR:
      return Kind::dir;
    case DT_LNK:
      return Kind::link;
    case DT_UNKNOWN:
      return Kind::unknown;
    default:
      return Kind::other;
  }
}

inline Kind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::file;
  if (S_ISDIR(mode)) return Kind::dir;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

// One folder's entries: names packed into one text, so that listing a folder
// costs no allocation per entry.
struct Listing {
  struct Entry {
    uint32_t at;
    uint32_t size;
    Kind kind;
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const { return {names.data() + e.at, e.size}; }
  void clear() {
    names.clear();
    entries.clear();
  }
  void add(std::string_view name, Kind kind) {
    if (name == "." || name == "..") return;
    entries.push_back(
        {static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size()), kind});
    names += name;
  }
  void sort() {
    std::sort(entries.begin(), entries.end(),
              [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
  }
};

// Replaces out with the entries of the open folder dirfd, in the order the
// system gives them; false when it cannot be listed. scratch is a buffer the
// caller keeps across calls (unused where the listing brings its own). The
// descriptor stays open and usable for openat and fstatat.
bool listOpenFolder(int dirfd, Listing& out, std::vector<char>& scratch);

}  // namespace lumivar::walk_detail
