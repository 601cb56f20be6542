#include "files/own_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "base/fs_util.h"
#include "base/path_text.h"
#include "engine/tool.h"

namespace lumivar {

namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the real form of path lies in dir: one of its existing ancestors
// (itself included) is dir, by identity, so that letter case, other names of
// the same folder and links into it all count.
bool inside(const std::string& path, const FileId& dir) {
  for (std::string q = realPathOf(path);; q = parentOf(q)) {
    if (fileIdOf(q) == dir) return true;
    if (q == "/" || q == ".") return false;
  }
}

// Where a symbolic link that leads nowhere (yet) points: a write through it
// would create its target. nullopt when path is no such link.
std::optional<std::string> danglingTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) == 0) {
    return std::nullopt;
  }
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target.starts_with("/") ? target : parentOf(path) + "/" + target;
}

}  // namespace

OwnFiles::OwnFiles(std::string dataDir, std::string settingsFile)
    : dataDir_(std::move(dataDir)), settingsFile_(std::move(settingsFile)) {
  while (dataDir_.size() > 1 && dataDir_.back() == '/') dataDir_.pop_back();
}

bool OwnFiles::Covers(const std::string& path) const {
  if (coversOne(path)) return true;
  // A chain of links that ends nowhere: what a write would create.
  std::optional<std::string> next = danglingTarget(path);
  for (int hops = 0; next && hops < 8; ++hops, next = danglingTarget(*next)) {
    if (coversOne(*next)) return true;
  }
  return false;
}

bool OwnFiles::coversOne(const std::string& path) const {
  if (!dataDir_.empty()) {
    if (hasPathPrefix(path, dataDir_)) return true;
    if (const auto dir = fileIdOf(dataDir_); dir && inside(path, *dir)) return true;
  }
  if (!settingsFile_.empty()) {
    if (hasPathPrefix(path, settingsFile_)) return true;
    if (const auto file = fileIdOf(settingsFile_); file && fileIdOf(path) == file) return true;
    // A settings file not written yet, or replaced under this name.
    const auto folder = fileIdOf(parentOf(settingsFile_));
    if (folder && fileIdOf(parentOf(realPathOf(path))) == folder &&
        lowerCase(baseName(realPathOf(path))) == lowerCase(baseName(settingsFile_))) {
      return true;
    }
  }
  return false;
}

void OwnFiles::Refuse(const std::string& path) const {
  if (Covers(path)) throw ToolError("permission_denied", kOwnFilesMessage + path);
}

}  // namespace lumivar
