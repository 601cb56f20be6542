#include "files/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file_time.h"
#include "base/fs_util.h"
#include "base/path_text.h"
#include "base/text.h"
#include "engine/tool.h"
#include "files/file_read.h"

namespace lumivar {

namespace {

// text is exactly `word` or begins with `word` + "/".
bool homeForm(std::string_view text, std::string_view word) {
  return text.substr(0, word.size()) == word &&
         (text.size() == word.size() || text[word.size()] == '/');
}

std::string projectFolderText(const Settings& settings) {
  std::string folder = settings.ProjectFolder();
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

constexpr size_t kHashPiece = 256 * 1024;

bool sameInstant(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// SHA-256 of the whole file, or nullopt when it cannot be read.
std::optional<std::string> hashFile(const std::string& path) {
  Sha256 sha;
  try {
    streamFile(path, std::numeric_limits<int64_t>::max(), [&](std::string_view piece) {
      sha.update(piece);
      return true;
    });
  } catch (const ToolError&) {
    return std::nullopt;
  }
  return sha.hexDigest();
}

// The same for `name` in the open folder dir, not through a link.
std::optional<std::string> hashFileAt(int dir, const std::string& name) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  Sha256 sha;
  std::unique_ptr<char[]> buf(new char[kHashPiece]);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kHashPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return sha.hexDigest();
}

}  // namespace

FileTools::FileTools(std::shared_ptr<Settings> settings, std::shared_ptr<PathLocks> locks,
                     std::shared_ptr<Checkpoints> checkpoints)
    : settings_(std::move(settings)),
      locks_(locks ? std::move(locks) : std::make_shared<PathLocks>()),
      checkpoints_(std::move(checkpoints)) {}

std::string FileTools::Resolve(const std::string& scope, std::string_view text) const {
  const std::string_view sent = text;
  std::string_view s = trim(trimUnicodeWhiteSpace(text), "\"'");
  if (s.empty()) throw ToolError("invalid_arguments", "请提供文件路径。");
  std::string path;
  if (homeForm(s, "~")) {
    path = homeDirectory() + std::string(s.substr(1));
  } else if (homeForm(s, "$HOME")) {
    path = homeDirectory() + std::string(s.substr(5));
  } else {
    path = std::string(s);
  }
  // No file has a name with a NUL byte or a path beyond PATH_MAX: refused
  // here, with the text echoed in bounded form, so that no error later
  // repeats a path of any length.
  if (path.find('\0') != std::string::npos || path.size() >= PATH_MAX) {
    throw ToolError("invalid_path", "路径格式无效：" + echoText(sent));
  }
  if (path.front() != '/') path = WorkingDirectory(scope) + "/" + path;
  path = cleanPath(path);
  if (path.size() >= PATH_MAX) throw ToolError("invalid_path", "路径格式无效：" + echoText(sent));
  return path;
}

std::string FileTools::WorkingDirectory(const std::string& scope) const {
  std::string dir;
  {
    MutexLock g(mu_);
    if (auto it = cwd_.find(scope); it != cwd_.end()) dir = it->second;
  }
  if (!dir.empty() && isFolder(dir)) return dir;
  return DefaultDirectory();
}

void FileTools::SetWorkingDirectory(const std::string& scope, const std::string& dir) {
  if (dir.empty() || !isFolder(dir)) return;
  MutexLock g(mu_);
  cwd_[scope] = dir;
}

void FileTools::ResetWorkingDirectories() {
  MutexLock g(mu_);
  cwd_.clear();
}

std::string FileTools::DefaultDirectory() const {
  return projectOrHome(settings_ ? settings_->ProjectFolder() : std::string());
}

bool FileTools::InsideProject(const std::string& path) const {
  if (!settings_) return false;
  const std::string folder = projectFolderText(*settings_);
  if (folder.empty()) return false;
  // Letter case counts unless the project's volume ignores it: on a
  // case-sensitive volume /x/PROJ is another folder than /x/Proj.
  const bool fold = locks_->ignoresCase(folder);
  if (!hasPathPrefix(path, folder, fold)) return false;
  // Every component from the path up to the project folder itself, found by
  // the prefix and not by byte length (a folded name may be longer or
  // shorter than the folder's), must be no symbolic link.
  std::string candidate = path;
  for (;;) {
    struct stat st {};
    const bool exists = ::lstat(candidate.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) return false;
    const std::string parent = parentDir(candidate);
    if (parent == candidate || !hasPathPrefix(parent, folder, fold)) {
      // candidate names the project folder, perhaps in another case: it
      // must be the very folder, not a sibling that folding made look alike.
      struct stat project {};
      const bool projectExists = ::lstat(folder.c_str(), &project) == 0;
      if (exists != projectExists) return false;
      return !exists || (st.st_dev == project.st_dev && st.st_ino == project.st_ino);
    }
    candidate = parent;
  }
}

std::string FileTools::editRule(const std::string& path) const {
  // The folder as it is spelled: folding its case (or trimming it) would let
  // an approval for one folder cover another one on a case-sensitive volume.
  if (InsideProject(path)) return "edit:project:" + projectFolderText(*settings_);
  return "edit:" + parentDir(path);
}

void FileTools::remember(const std::string& scope, const std::string& path,
                         std::string_view bytes) {
  rememberDigest(scope, path, sha256Hex(bytes));
}

void FileTools::rememberDigest(const std::string& scope, const std::string& path,
                               std::string hexDigest) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  record(scope, path, st, std::move(hexDigest));
}

void FileTools::rememberDigestAt(const std::string& scope, const std::string& path, int dir,
                                 const std::string& name, std::string hexDigest) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  record(scope, path, st, std::move(hexDigest));
}

void FileTools::record(const std::string& scope, const std::string& path, const struct stat& st,
                       std::string hexDigest) {
  Stamp stamp{static_cast<int64_t>(st.st_size), modifiedTime(st), std::move(hexDigest)};
  MutexLock g(mu_);
  reads_[readKey(scope, path)] = std::move(stamp);
}

Stamp FileTools::stampOf(const std::string& scope, const std::string& path,
                         const std::string& alias) const {
  MutexLock g(mu_);
  auto it = reads_.find(readKey(scope, path));
  if (it == reads_.end() && !alias.empty()) it = reads_.find(readKey(scope, alias));
  if (it == reads_.end()) {
    throw ToolError("read_required", "修改已有文件之前，请先用 mac_read 读取它：" + path);
  }
  return it->second;
}

void FileTools::requireFresh(const std::string& scope, const std::string& path,
                             const std::string& alias) const {
  const Stamp stamp = stampOf(scope, path, alias);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size == stamp.size &&
      sameInstant(modifiedTime(st), stamp.written)) {
    return;
  }
  if (const auto hash = hashFile(path); hash && *hash == stamp.hash) return;
  throw ToolError("file_changed", "文件在读取之后被修改过，请重新读取再修改：" + path);
}

void FileTools::requireFreshAt(const std::string& scope, const std::string& path,
                               const std::string& alias, int dir, const std::string& name) const {
  const Stamp stamp = stampOf(scope, path, alias);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_size == stamp.size && sameInstant(modifiedTime(st), stamp.written)) {
    return;
  }
  if (const auto hash = hashFileAt(dir, name); hash && *hash == stamp.hash) return;
  throw ToolError("file_changed", "文件在读取之后被修改过，请重新读取再修改：" + path);
}

Expected<std::string> changeTarget(const std::string& path) {
  // The system's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
    if (n < 0) return SysError("readlink", current, errno);
    if (static_cast<size_t>(n) >= text.size()) return SysError("readlink", current, ENAMETOOLONG);
    text.resize(static_cast<size_t>(n));
    if (text.empty()) return SysError("readlink", current, ENOENT);
    const std::string joined = text.front() == '/' ? text : parentDir(current) + "/" + text;
    const std::string clean = cleanPath(joined);
    const bool climbs = ("/" + text + "/").find("/../") != std::string::npos;
    if (!climbs) {
      current = clean;
      continue;
    }
    // ".." after a folder that is itself a link leads out of that link's
    // target, not back along the text: ask the system where the folder is.
    const size_t slash = joined.find_last_of('/');
    const std::string folder = slash == 0 ? "/" : joined.substr(0, slash);
    const std::string name = joined.substr(slash + 1);
    char real[PATH_MAX];
    if (name == ".." || name == "." || ::realpath(folder.c_str(), real) == nullptr) {
      current = clean;
    } else {
      current = cleanPath(std::string(real) + "/" + name);
    }
  }
  return SysError("readlink", path, ELOOP);
}

}  // namespace lumivar
