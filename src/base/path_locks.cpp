/*
 * Maps each path to a text key and keeps one reference-counted lock entry per key in a shared
 * table. Taking a lock counts the caller in under the table mutex, then waits on the entry's own
 * lock with that mutex free. Releasing runs the other way: unlock first, then drop the reference,
 * which erases the entry at zero.
 */
#include "base/path_locks.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/path_text.h"

namespace lumivar {

std::string pathKey(std::string_view path, bool ignoreCase) {
  std::string clean = cleanPath(path);
  return ignoreCase ? lowerCase(clean) : clean;
}

std::string PathLocks::keyOf(std::string_view path) const {
  std::string clean = cleanPath(path);
  return caseRule_(clean) ? lowerCase(clean) : clean;
}

// Folds case whatever the volume does: "B" and "a" come out as "a", "B", while LockAll takes "B"
// first where case counts.
void sortByKey(std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(paths.size());
  for (auto& p : paths) keyed.emplace_back(pathKey(p), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) paths[i] = std::move(keyed[i].second);
}

PathLocks::Held::Held(Held&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), held_(std::move(other.held_)) {
  other.held_.clear();
}

PathLocks::Held& PathLocks::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  return *this;
}

void PathLocks::Held::release() {
  while (!held_.empty()) {
    const Table::iterator it = held_.back();
    held_.pop_back();
    // Unlock comes before drop, since drop may erase the entry and the lock inside it.
    it->second.lock.Unlock();
    owner_->drop(it);
  }
}

void PathLocks::drop(Table::iterator it) {
  MutexLock g(mu_);
  if (--it->second.refs == 0) locks_.erase(it);
}

void PathLocks::acquire(const ContextPtr& ctx, std::string key, Held& held) {
  held.held_.reserve(held.held_.size() + 1);  // so that recording the lock cannot fail
  Table::iterator it;
  {
    // This scope ends before the wait below; a waiter keeping mu_ would block the holder's drop.
    MutexLock g(mu_);
    it = locks_.try_emplace(std::move(key)).first;
    ++it->second.refs;
  }
  // The entry cannot go away while refs counts us.
  if (!it->second.lock.Lock(ctx)) {
    // Takes back the reference counted above, or the entry would stay in the table for good.
    drop(it);
    throw Cancelled();
  }
  held.owner_ = this;
  held.held_.push_back(it);
}

PathLocks::Held PathLocks::Lock(const ContextPtr& ctx, std::string_view path) {
  Held held;
  acquire(ctx, keyOf(path), held);
  return held;
}

PathLocks::Held PathLocks::LockAll(const ContextPtr& ctx, const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  std::set<std::string, std::less<>> seen;
  for (const auto& p : paths) {
    std::string key = keyOf(p);
    // Two spellings of one file, such as "a//b" and "a/b", give one key, so this call never waits
    // for itself.
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  Held held;
  held.owner_ = this;
  // A Cancelled from acquire unwinds through held, which releases what it took.
  for (auto& key : keys) acquire(ctx, std::move(key), held);
  return held;
}

size_t PathLocks::entries() const {
  MutexLock g(mu_);
  return locks_.size();
}

int PathLocks::users(std::string_view path) const {
  const std::string key = keyOf(path);
  MutexLock g(mu_);
  const auto it = locks_.find(key);
  return it == locks_.end() ? 0 : it->second.refs;
}

}  // namespace lumivar
