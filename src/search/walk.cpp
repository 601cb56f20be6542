#include "search/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>

#include "base/errors.h"
#include "base/fd.h"
#include "base/file_time.h"
#include "base/joining_thread.h"
#include "base/mutex.h"
#include "base/path_text.h"
#include "search/walk_listing.h"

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

using walk_detail::Kind;
using walk_detail::Listing;

struct Folder {
  std::string path;
  // The files kept, in listing order; for a folder whose files are shared
  // out, every regular file listed, with kept telling which the visits kept.
  std::vector<FoundFile> files;
  std::vector<char> kept;
  std::vector<size_t> subfolders;  // indices into the folders, in listing order
  int fd = -1;                     // open while chunks of its files wait
  size_t chunksLeft = 0;
};

// A folder to list, or a run of a listed folder's files to visit. Several
// threads share out the files of one big folder in runs.
struct Task {
  size_t folder;
  size_t begin = 0;
  size_t end = 0;
  bool files = false;
};

// Folders with more files than this share them out in runs of kChunk; the
// thread that lists a smaller folder visits its files itself, which costs
// less than handing them over.
constexpr size_t kShareAbove = 32;
constexpr size_t kChunk = 16;

// One walk over a tree, on `threads` threads sharing a stack of tasks.
class Walker {
 public:
  Walker(const ContextPtr& ctx, const std::string& root, const WalkOptions& options,
         const FileVisit& visit, unsigned threads)
      : ctx_(ctx),
        includeSkipped_(options.includeSkipped),
        includeLibrary_(options.includeLibrary),
        limits_(options.limits),
        visit_(visit),
        threads_(threads),
        library_(joinPath(cleanPath(homeDirectory()), "Library")),
        start_(std::chrono::steady_clock::now()) {
    folders_.emplace_back().path = root;
    pending_.push_back({0});
  }

  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  ~Walker() {
    for (const Folder& f : folders_) {
      if (f.fd >= 0) ::close(f.fd);
    }
  }

  // False when a parallel walk met more entries than the bound allows: its
  // result would not be the one-thread walk's.
  bool run() {
    {
      std::vector<JoiningThread> helpers;
      for (unsigned w = 1; w < threads_; ++w) helpers.emplace_back([this, w] { work(w); });
      work(0);
    }
    MutexLock lock(mu_);  // the helpers are gone: only for the analysis
    if (failure_) std::rethrow_exception(failure_);
    if (cancelled_ || ctx_->done()) throw Cancelled();
    // Past the bound, the one-thread walk may have stopped before a folder
    // that this walk listed at the same time as another.
    return !overflow_ && !(threads_ > 1 && examined_ > limits_.maxEntries);
  }

  WalkResult result() {
    MutexLock lock(mu_);  // the walk is over: only for the analysis
    WalkResult r;
    r.limited = limited_;
    size_t count = 0;
    for (const Folder& f : folders_) count += f.files.size();
    r.files.reserve(count);
    // The one-thread order: a folder's files, then its subfolders, the one
    // sorting last first.
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
      Folder& f = folders_[stack.back()];
      stack.pop_back();
      for (size_t i = 0; i < f.files.size(); ++i) {
        if (f.kept.empty() || f.kept[i]) r.files.push_back(std::move(f.files[i]));
      }
      stack.insert(stack.end(), f.subfolders.begin(), f.subfolders.end());
    }
    return r;
  }

 private:
  void work(unsigned worker) {
    Listing listing;
    std::vector<char> buf;
    std::vector<std::string> subfolders;
    std::vector<size_t> order;
    MutexLock lock(mu_);
    while (true) {
      while (!stop_ && pending_.empty() && busy_ != 0) changed_.wait(mu_);
      if (stop_ || pending_.empty()) break;
      if (ctx_->done()) {
        cancelled_ = true;
        halt();
        break;
      }
      const Task task = pending_.back();
      pending_.pop_back();
      Folder& folder = folders_[task.folder];  // a deque's elements stay put as it grows
      if (!task.files) {
        if (examined_ > limits_.maxEntries) {
          if (threads_ > 1) {
            overflow_ = true;
            halt();
            break;
          }
          limited_ = true;
          continue;  // no folder is listed any more; waiting files still are visited
        }
        if (listingStopped_ || std::chrono::steady_clock::now() - start_ > limits_.maxTime) {
          limited_ = true;
          listingStopped_ = true;
          continue;
        }
      }
      ++busy_;
      lock.unlock();
      size_t entries = 0;
      int fd = -1;
      subfolders.clear();
      try {
        if (task.files) {
          visitFiles(worker, folder, task.begin, task.end, folder.fd);
        } else {
          entries = listFolder(worker, folder, listing, buf, subfolders, fd);
          takeOrder(subfolders, order);
        }
      } catch (...) {
        if (fd >= 0) ::close(fd);
        lock.lock();
        if (!failure_) failure_ = std::current_exception();
        --busy_;
        halt();
        break;
      }
      lock.lock();
      --busy_;
      if (task.files) {
        if (--folder.chunksLeft == 0) {
          ::close(folder.fd);
          folder.fd = -1;
        }
      } else {
        examined_ += entries;
        const size_t first = folders_.size();
        for (std::string& sub : subfolders) {
          folder.subfolders.push_back(folders_.size());
          folders_.emplace_back().path = std::move(sub);
        }
        queueFolders(first, order);
        if (fd >= 0) queueFiles(task.folder, fd);
      }
      changed_.notifyAll();
    }
    changed_.notifyAll();
  }

  // Puts the new folders, numbered from first in listing order, on the
  // stack, in the order of takeOrder (see below).
  void queueFolders(size_t first, const std::vector<size_t>& order) REQUIRES(mu_) {
    for (size_t k : order) pending_.push_back({first + k});
  }

  // The order in which the subfolders go on the stack, the one to be taken
  // first last. One thread takes them in the order that defines the result
  // (the last-sorted first), which the entry bound depends on. Several
  // threads take them in path order instead (letter case ignored), so that
  // whatever a visit does goes roughly in the order of the sorted paths.
  void takeOrder(const std::vector<std::string>& subfolders, std::vector<size_t>& order) const {
    order.resize(subfolders.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    if (threads_ == 1) return;
    std::vector<std::string> keys;
    keys.reserve(subfolders.size());
    for (const std::string& sub : subfolders) keys.push_back(lowerCase(sub));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return keys[a] > keys[b]; });
  }

  // Puts the runs of a listed folder's files on the stack, above its
  // subfolders and the first run on top: they come first in path order.
  void queueFiles(size_t index, int fd) REQUIRES(mu_) {
    Folder& folder = folders_[index];
    const size_t n = folder.files.size();
    folder.fd = fd;
    folder.chunksLeft = (n + kChunk - 1) / kChunk;
    for (size_t k = folder.chunksLeft; k-- > 0;) {
      pending_.push_back({index, k * kChunk, std::min(n, (k + 1) * kChunk), true});
    }
  }

  void halt() REQUIRES(mu_) {
    stop_ = true;
    changed_.notifyAll();
  }

  void visitFiles(unsigned worker, Folder& folder, size_t begin, size_t end, int dirfd) {
    for (size_t i = begin; i < end; ++i) {
      folder.kept[i] = visit_(worker, dirfd, folder.files[i]) ? 1 : 0;
    }
  }

  // Lists one folder and collects its files and subfolders; returns the
  // number of entries examined. The files of a big folder are left for the
  // threads to share: the open folder comes back in fd (-1 when the files
  // were visited here). A listing can tell a file's type without saying it
  // (unknown): such files are counted as not shared, which only moves work.
  size_t listFolder(unsigned worker, Folder& folder, Listing& listing, std::vector<char>& buf,
                    std::vector<std::string>& subfolders, int& fd) {
    UniqueFd dirfd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (dirfd.get() < 0 || !walk_detail::listOpenFolder(dirfd.get(), listing, buf)) return 0;
    listing.sort();
    size_t regular = 0;
    for (const Listing::Entry& e : listing.entries) regular += e.kind == Kind::file ? 1 : 0;
    const bool share = threads_ > 1 && regular > kShareAbove;
    for (const Listing::Entry& e : listing.entries) {
      const std::string_view name = listing.name(e);
      Kind kind = e.kind;
      struct stat st {};
      bool haveStat = false;
      if (kind == Kind::unknown) {
        const std::string z(name);
        haveStat = ::fstatat(dirfd.get(), z.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!haveStat) continue;
        kind = walk_detail::kindOfMode(st.st_mode);
      }
      if (kind == Kind::dir) {
        if (!includeSkipped_ && isSkippedFolder(name)) continue;
        std::string sub = joinPath(folder.path, name);
        if (!includeLibrary_ && sub == library_) continue;
        subfolders.push_back(std::move(sub));
      } else if (kind == Kind::file) {
        FoundFile f{joinPath(folder.path, name), std::string(name), 0, {}, haveStat};
        if (haveStat) {
          f.size = static_cast<int64_t>(st.st_size);
          f.modified = modifiedTime(st);
        }
        if (share || visit_(worker, dirfd.get(), f)) folder.files.push_back(std::move(f));
      }
    }
    if (share && !folder.files.empty()) {
      folder.kept.assign(folder.files.size(), 0);
      fd = dirfd.release();
    }
    return listing.entries.size();
  }

  const ContextPtr& ctx_;
  const bool includeSkipped_;
  const bool includeLibrary_;
  const WalkLimits& limits_;
  const FileVisit& visit_;
  const unsigned threads_;
  const std::string library_;
  const std::chrono::steady_clock::time_point start_;

  Mutex mu_;
  CondVar changed_;
  // The deque itself; a Folder taken from it by a task is the worker's until
  // the task is done.
  std::deque<Folder> folders_ GUARDED_BY(mu_);
  std::vector<Task> pending_ GUARDED_BY(mu_);
  size_t busy_ GUARDED_BY(mu_) = 0;
  size_t examined_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  bool limited_ GUARDED_BY(mu_) = false;
  bool listingStopped_ GUARDED_BY(mu_) = false;
  bool overflow_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::exception_ptr failure_ GUARDED_BY(mu_);
};

}  // namespace

bool isSkippedFolder(std::string_view name) {
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

unsigned walkThreads() {
  static const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return n;
}

WalkResult walk(const ContextPtr& ctx, const std::string& root, const WalkOptions& options,
                const FileVisit& visit) {
  const unsigned threads = std::max(options.threads, 1u);
  {
    Walker w(ctx, root, options, visit, threads);
    if (w.run()) return w.result();
  }
  Walker w(ctx, root, options, visit, 1);
  w.run();
  return w.result();
}

bool statFound(int dirfd, FoundFile& file) {
  struct stat st {};
  if (::fstatat(dirfd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  file.size = static_cast<int64_t>(st.st_size);
  file.modified = modifiedTime(st);
  file.known = true;
  return true;
}

WalkResult walk(const ContextPtr& ctx, const std::string& root, const WalkOptions& options,
                const WalkFilter& keep) {
  return walk(ctx, root, options, [&](unsigned, int dirfd, FoundFile& f) {
    if (keep && !keep(f.path)) return false;
    return !options.details || f.known || statFound(dirfd, f);
  });
}

std::string_view relative(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (path.size() > base.size() + 1) return path.substr(base.size() + 1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void sortNewestFirst(std::vector<FoundFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    return a.modified.tv_nsec > b.modified.tv_nsec;
  });
}

}  // namespace lumivar
