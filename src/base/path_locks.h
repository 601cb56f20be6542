#pragma once
// Per-path fair locks for file changes, so that the read-check-write steps of
// two changes of one file never interleave.
//
// Paths that differ only in repeated slashes or "." and ".." elements share
// one lock (pathKey), and so do paths that differ only in letter case where
// the volume ignores case (the table's CaseRule). The table keeps an entry only while
// someone holds or waits for it. Thread-safe. A PathLocks must outlive every
// Held it returned. Lock and LockAll wait with the caller's context and raise
// Cancelled when it ends first, owning nothing then.
//
// A caller that needs several paths takes them with one LockAll, which locks
// in ascending key order; holders of one path never wait for a second. That
// order is what rules out deadlock between single changes and rewinds.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/case_rule.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/fifo_lock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lumivar {

// The lock key of a path: its cleaned form, in lower case when ignoreCase.
std::string pathKey(std::string_view path, bool ignoreCase = true);

// Sorts paths by their keys, in ascending byte order; stable.
void sortByKey(std::vector<std::string>& paths);

class PathLocks {
  struct Entry {
    FIFOLock lock;
    int refs = 0;  // holders and waiters
  };
  using Table = std::map<std::string, Entry, std::less<>>;

 public:
  // Path locks held by one caller; releases them, newest first, when
  // release() (or the call operator) is first called or when it goes away.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }
    // Later calls do nothing.
    void release();
    void operator()() { release(); }
    size_t size() const { return held_.size(); }

   private:
    friend class PathLocks;
    PathLocks* owner_ = nullptr;
    std::vector<Table::iterator> held_;
  };

  // rule tells where letter case does not count (volumeIgnoresCase unless a
  // test fixes it).
  explicit PathLocks(CaseRule rule = volumeIgnoresCase) : caseRule_(std::move(rule)) {}
  PathLocks(const PathLocks&) = delete;
  PathLocks& operator=(const PathLocks&) = delete;

  // Waits for the path's lock.
  [[nodiscard]] Held Lock(const ContextPtr& ctx, std::string_view path);
  // Takes the locks of all paths (each key once) in ascending key order. When
  // cancelled midway, the locks already taken are released.
  [[nodiscard]] Held LockAll(const ContextPtr& ctx, const std::vector<std::string>& paths);

  // The key under which path is locked: letter case folded only where the
  // rule says the volume ignores it.
  std::string keyOf(std::string_view path) const;
  // Whether names below path are compared without letter case.
  bool ignoresCase(const std::string& path) const { return caseRule_(path); }

  // Number of paths that are held or waited for.
  size_t entries() const;
  // Holders and waiters of the path's lock.
  int users(std::string_view path) const;

 private:
  // Takes the lock of key into held; raises Cancelled.
  void acquire(const ContextPtr& ctx, std::string key, Held& held);
  void drop(Table::iterator it);  // one ref gone

  const CaseRule caseRule_;
  mutable Mutex mu_;
  Table locks_ GUARDED_BY(mu_);  // an entry's refs too
};

}  // namespace lumivar
