/*
 * Collects regular files by working through an explicit stack of folders instead of recursing.
 * Each turn pops one folder, lists it in name order, pushes its subfolders and appends its files,
 * so a folder's own files come before those of its subfolders. File details come from a stat
 * relative to the open folder. The remaining functions shorten found paths for display and order
 * the results by time.
 */
#include "files/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "engine/tool.h"
#include "files/path_text.h"

namespace lumivar {

namespace {

constexpr std::array<std::string_view, 9> kSkipped = {".git",
                                                      "node_modules",
                                                      "__pycache__",
                                                      ".venv",
                                                      "venv",
                                                      ".Trash",
                                                      ".Spotlight-V100",
                                                      ".fseventsd",
                                                      ".DocumentRevisions-V100"};

enum class Kind { file, dir, link, other, unknown };

struct Entry {
  std::string name;
  Kind kind;
};

// Chosen for the listing's type byte; the mode_t overload below serves entries that had to be
// stat'ed.
Kind kindOf(unsigned char type) {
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

Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::file;
  if (S_ISDIR(mode)) return Kind::dir;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

// The folder's entries sorted by name; false when it cannot be listed. The
// listing's type field spares a stat for folders and links.
bool list(int dirfd, std::vector<Entry>& out) {
  // Takes over dirfd on every path: closedir releases it on success, the explicit close when
  // fdopendir fails.
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), kindOf(e->d_type)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  // Keeps a root of "/" from doubling the separator: "/" and "usr" give "/usr".
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

bool isSkippedFolder(std::string_view name) {
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

WalkResult walk(const ContextPtr& ctx, const std::string& root, bool includeSkipped,
                bool includeLibrary, const WalkLimits& limits, bool details,
                const WalkFilter& keep) {
  const auto start = std::chrono::steady_clock::now();
  const std::string library = join(cleanPath(homeDirectory()), "Library");
  WalkResult result;
  std::vector<std::string> stack{root};
  std::vector<Entry> entries;
  size_t examined = 0;
  while (!stack.empty()) {
    if (ctx->done()) throw Cancelled();
    // Tested only between folders, so one large folder is finished even past the bound; with
    // maxEntries 10, a first folder of 50 entries is processed whole.
    if (examined > limits.maxEntries || std::chrono::steady_clock::now() - start > limits.maxTime) {
      result.limited = true;
      return result;
    }
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    // A folder that cannot be opened is passed over without an error; if that is the root, the
    // result is empty and not limited.
    if (dirfd < 0) continue;
    // fdopendir takes the descriptor; a duplicate stays for fstatat.
    const int statfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    entries.clear();
    const bool listed = list(dirfd, entries);
    if (!listed) {
      if (statfd >= 0) ::close(statfd);
      continue;
    }
    for (const Entry& e : entries) {
      // Counts skipped folders, links and filtered files too, since the bound is on work done, not
      // on files found.
      ++examined;
      Kind kind = e.kind;
      struct stat st {};
      bool haveStat = false;
      auto statEntry = [&] {
        haveStat = statfd >= 0 && ::fstatat(statfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        return haveStat;
      };
      if (kind == Kind::unknown) {
        if (!statEntry()) continue;
        kind = kindOf(st.st_mode);
      }
      if (kind == Kind::dir) {
        // Only subfolders are tested, so a walk that starts at a skipped folder still lists it.
        if (!includeSkipped && isSkippedFolder(e.name)) continue;
        std::string sub = join(dir, e.name);
        if (!includeLibrary && sub == library) continue;
        // The last one pushed is popped first: subfolders a and b are visited b, then a.
        stack.push_back(std::move(sub));
      } else if (kind == Kind::file) {
        std::string path = join(dir, e.name);
        if (keep && !keep(path)) continue;
        if (!details) {
          result.files.push_back({std::move(path), e.name, 0, {}, false});
          continue;
        }
        // Reuses the stat of an unknown entry; otherwise checks the type again, as the entry may
        // have been replaced since the listing.
        if (!haveStat && (!statEntry() || !S_ISREG(st.st_mode))) continue;
        result.files.push_back(
            {std::move(path), e.name, static_cast<int64_t>(st.st_size), st.st_mtim});
      }
    }
    if (statfd >= 0) ::close(statfd);
  }
  return result;
}

std::string_view relative(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Expects path to lie below base: "/a/b/" and "/a/b/c.txt" give "c.txt". The result points into
  // path's storage.
  if (path.size() > base.size() + 1) return path.substr(base.size() + 1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void sortNewestFirst(std::vector<FoundFile>& files) {
  // Files found without details all carry a zero time, so they tie.
  std::stable_sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    return a.modified.tv_nsec > b.modified.tv_nsec;
  });
}

}  // namespace lumivar
