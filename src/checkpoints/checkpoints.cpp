/*
 * Saves a file's previous bytes before it is changed, records the outcome in the turn's manifest,
 * and removes old turns in the background. A change starts with Save, whose sequence number then
 * goes to Finish, FinishDigest, Abort or Leave; until then the entry counts as in flight. Manifest
 * work runs under mu_, while taskMu_ guards the queue of the background thread, and the two are
 * not held together here. A digest whose manifest write failed waits in pendingFinish_, which
 * readLocked and writeLocked merge in, so later steps see the entry as finished.
 */
#include "checkpoints/checkpoints.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/file_time.h"
#include "base/fs_util.h"
#include "base/log.h"
#include "base/stale_temps.h"
#include "base/text.h"
#include "checkpoints/rewind_files.h"
#include "engine/tool.h"

namespace lumivar {

namespace {

// An empty path part would put the turns directly under the root, where pruning takes each folder
// for a scope.
std::string scopeFolderName(std::string_view scope) {
  return scope.empty() ? std::string("_") : std::string(scope);
}

[[noreturn]] void saveFailed(const std::string& why) {
  throw ToolError("io_error", "无法保存检查点：" + why);
}

WallTime modTime(const struct stat& st) {
  const timespec t = modifiedTime(st);
  // WallTime may tick more coarsely than a nanosecond, so the sum is cut down to its unit.
  const auto d = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(d));
}

// Names in a folder (without "." and ".."); nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

struct turnFolder {
  std::string dir;
  WallTime created;
  int64_t size = 0;
};

// The folder's modification time is a fallback, because each file added to the folder moves it
// forward; the manifest's created time wins when it parses. With neither, created keeps its zero
// value and the turn sorts among the oldest.
turnFolder measure(const std::string& dir) {
  turnFolder t{dir, WallTime{}, 0};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) t.created = modTime(st);
  if (auto m = readManifest(dir); auto* manifest = std::get_if<checkpointManifest>(&m)) {
    if (auto created = parseCheckpointTime(manifest->created)) t.created = *created;
  }
  for (const std::string& name : listFolder(dir).value_or(std::vector<std::string>{})) {
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) t.size += st.st_size;
  }
  return t;
}

}  // namespace

bool validCheckpointName(std::string_view name) { return isToken(name, 1, 128); }

// key_ is built from root_, so root_ must stay declared before it in the class.
Checkpoints::Checkpoints(std::string root) : root_(std::move(root)), key_(loadKey(root_)) {}

// Queued tasks capture this, so the thread must end before the members go. Once stopping_ is set,
// StartPrune and StartSweep start no thread, so pruner_ can be read here without the lock. The
// join stays outside the lock because pruneLoop needs taskMu_ to see stopping_.
Checkpoints::~Checkpoints() {
  {
    MutexLock g(taskMu_);
    stopping_ = true;
    queued_.clear();
  }
  taskCv_.notifyAll();
  if (pruner_.joinable()) pruner_.join();
}

// The scope is checked as its folder name, so an empty scope passes as "_" while an empty turn
// does not.
bool Checkpoints::Usable(std::string_view scope, std::string_view turn) const {
  return !root_.empty() && validCheckpointName(turn) && validCheckpointName(scopeFolderName(scope));
}

std::string Checkpoints::turnDir(std::string_view scope, std::string_view turn) const {
  return root_ + "/" + scopeFolderName(scope) + "/" + std::string(turn);
}

int64_t Checkpoints::Save(const std::string& scope, const std::string& thread,
                          const std::string& turn, const std::string& path, bool existed,
                          std::string_view previous, const std::string& writing) {
  // The names become folder names: anything else could leave the root.
  if (!Usable(scope, turn)) saveFailed("invalid scope or turn name");
  const std::string dir = turnDir(scope, turn);
  const std::string now = formatCheckpointTime(std::chrono::system_clock::now());
  // The user's folders, looked at before the store's lock is taken.
  std::vector<std::string> folders = recordFolders(path);
  MutexLock lk(mu_);
  if (auto made = mkdirAll(dir, 0700); !made.ok()) saveFailed(made.error().text());

  auto read = readLocked(dir);
  checkpointManifest m;
  if (auto* old = std::get_if<checkpointManifest>(&read)) {
    m = std::move(*old);
  } else {
    // A damaged manifest still names saved copies: it is kept beside the
    // new one, never written over.
    if (!std::get<ManifestError>(read).missing) {
      if (auto aside = setManifestAside(dir); !aside.ok()) saveFailed(aside.error().text());
    }
    m = checkpointManifest{scope, turn, thread, now, {}};
  }
  checkpointEntry e;
  e.seq = nextSeqLocked(dir, m);
  e.path = path;
  e.existed = existed;
  e.time = now;
  e.writing_sha256 = writing;
  e.folders = std::move(folders);
  // The copy is written before the manifest that names it, so a save cut short leaves at worst an
  // unnamed copy, which nextSeqLocked still counts. Entry 4 gets 4.bin; a file that did not exist
  // gets no copy, and blob stays empty.
  std::string blob;
  if (existed) {
    e.before = std::to_string(e.seq) + ".bin";
    e.before_sha256 = sha256Hex(previous);
    blob = dir + "/" + e.before;
    if (auto saved = writeFileExclusive(blob, previous, 0600); !saved.ok()) {
      saveFailed(saved.error().text());
    }
  }
  // Sealed last, once the sealed members are set. The after and writing digests are outside the
  // seal, so FinishDigest can change them without sealing again.
  e.mac = entryMac(scope, turn, e);
  m.entries.push_back(e);
  if (auto written = writeLocked(dir, m); !written.ok()) {
    if (!blob.empty()) ::unlink(blob.c_str());
    saveFailed(written.error().text());
  }

  inFlight_.emplace(dir, e.seq);
  // Later saves of the same turn skip the prune, which would list and measure the whole store each
  // time.
  const bool first = seen_.insert(scopeFolderName(scope) + "/" + turn).second;
  // Released first so that taskMu_ is not taken while mu_ is held.
  lk.unlock();
  if (first) StartPrune(dir);
  return e.seq;
}

int64_t Checkpoints::nextSeqLocked(const std::string& dir, const checkpointManifest& m) const {
  // Past every number the folder has used: the manifest's entries, saved
  // copies it no longer names (a damaged manifest set aside, a save cut
  // short), and entries of this process still being written or finished.
  int64_t last = 0;
  // With entries up to 3, a leftover 5.bin and entry 4 in flight, the result is 6.
  for (const checkpointEntry& x : m.entries) last = std::max(last, x.seq);
  for (const std::string& name : listFolder(dir).value_or(std::vector<std::string>{})) {
    // Five characters is the shortest possible copy name, one digit and ".bin".
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
    int64_t n = 0;
    size_t i = 0;
    // The bound stops the parse long before n could overflow, however many digits a name has.
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && n < (int64_t{1} << 52); ++i) {
      n = n * 10 + (name[i] - '0');
    }
    if (i > 0) last = std::max(last, n);
  }
  // Pairs sort by folder and then by number, so the entries of dir lie together from this point.
  for (auto it = inFlight_.lower_bound({dir, 0}); it != inFlight_.end() && it->first == dir; ++it) {
    last = std::max(last, it->second);
  }
  if (auto pending = pendingFinish_.find(dir); pending != pendingFinish_.end()) {
    for (const auto& [seq, digest] : pending->second) last = std::max(last, seq);
  }
  return last + 1;
}

void Checkpoints::update(
    const std::string& scope, const std::string& turn,
    const std::function<void(checkpointManifest&, const std::string& dir)>& change) {
  if (!Usable(scope, turn)) return;
  MutexLock g(mu_);
  updateLocked(turnDir(scope, turn), change);
}

// change runs with mu_ held, so it must not call a method that takes mu_ itself.
void Checkpoints::updateLocked(
    const std::string& dir,
    const std::function<void(checkpointManifest&, const std::string& dir)>& change) {
  auto read = readLocked(dir);
  auto* m = std::get_if<checkpointManifest>(&read);
  if (!m) return;
  change(*m, dir);
  if (auto written = writeLocked(dir, *m); !written.ok()) {
    logf("checkpoint manifest not written: %s", written.error().text());
  }
}

std::variant<checkpointManifest, ManifestError> Checkpoints::readLocked(
    const std::string& dir) const {
  auto read = readManifest(dir);
  const auto pending = pendingFinish_.find(dir);
  auto* m = std::get_if<checkpointManifest>(&read);
  // A read error passes through unchanged, even when digests are pending.
  if (!m || pending == pendingFinish_.end()) return read;
  for (checkpointEntry& e : m->entries) {
    if (auto d = pending->second.find(e.seq); d != pending->second.end()) {
      e.after_sha256 = d->second;
      e.writing_sha256.clear();
    }
  }
  return read;
}

// Takes m by value, so merging the pending digests leaves the caller's manifest as it was.
Expected<void> Checkpoints::writeLocked(const std::string& dir, checkpointManifest m) {
  if (auto pending = pendingFinish_.find(dir); pending != pendingFinish_.end()) {
    for (checkpointEntry& e : m.entries) {
      if (auto d = pending->second.find(e.seq); d != pending->second.end()) {
        e.after_sha256 = d->second;
        e.writing_sha256.clear();
      }
    }
  }
  Expected<void> written = writeManifest(dir, m);
  // Every pending digest of dir was merged above, so the whole record can go; after a failed write
  // it stays for the next attempt.
  if (written.ok()) pendingFinish_.erase(dir);
  return written;
}

// A record left behind would raise the numbers of a new folder at the same path, since
// nextSeqLocked counts pending entries.
void Checkpoints::forgetLocked(const std::string& dir) { pendingFinish_.erase(dir); }

bool Checkpoints::inFlightLocked(const std::string& dir, int64_t seq) const {
  return inFlight_.count({dir, seq}) > 0;
}

void Checkpoints::Finish(const std::string& scope, const std::string& turn, int64_t seq,
                         std::string_view written) {
  FinishDigest(scope, turn, seq, sha256Hex(written));
}

void Checkpoints::FinishDigest(const std::string& scope, const std::string& turn, int64_t seq,
                               const std::string& digest) {
  if (!Usable(scope, turn)) return;
  const std::string dir = turnDir(scope, turn);
  MutexLock g(mu_);
  // Settled before the manifest is read, so the entry leaves the in-flight set even when the read
  // fails.
  inFlight_.erase({dir, seq});
  auto read = readLocked(dir);
  auto* m = std::get_if<checkpointManifest>(&read);
  if (!m) return;
  for (checkpointEntry& e : m->entries) {
    if (e.seq != seq) continue;
    e.after_sha256 = digest;
    e.writing_sha256.clear();
  }
  if (auto written = writeLocked(dir, *m); !written.ok()) {
    // The change is made; losing its digest would make the saved copy
    // unreachable for a rewind.
    pendingFinish_[dir][seq] = digest;
    logf("checkpoint %s entry %d: finish not written, kept in memory: %s", dir, seq,
         written.error().text());
  }
}

void Checkpoints::Abort(const std::string& scope, const std::string& turn, int64_t seq) {
  if (!Usable(scope, turn)) return;
  const std::string dir = turnDir(scope, turn);
  MutexLock g(mu_);
  inFlight_.erase({dir, seq});
  auto read = readLocked(dir);
  auto* m = std::get_if<checkpointManifest>(&read);
  if (!m) return;
  auto it = std::find_if(m->entries.begin(), m->entries.end(),
                         [&](const checkpointEntry& e) { return e.seq == seq; });
  if (it == m->entries.end()) return;
  // Copied out because erasing the entry invalidates the iterator.
  const std::string blob = it->before;
  m->entries.erase(it);
  // The blob goes only once no manifest names it any more.
  if (auto written = writeLocked(dir, *m); !written.ok()) {
    logf("checkpoint %s entry %d: abort not written, entry kept: %s", dir, seq,
         written.error().text());
    return;
  }
  if (!blob.empty()) ::unlink((dir + "/" + blob).c_str());
}

void Checkpoints::Leave(const std::string& scope, const std::string& turn, int64_t seq) {
  if (!Usable(scope, turn)) return;
  MutexLock g(mu_);
  inFlight_.erase({turnDir(scope, turn), seq});
}

void Checkpoints::Prune(const std::string& keep) {
  MutexLock g(mu_);
  pruneLocked(keep);
}

// Works in one pass from the oldest turn to the newest. With the default limit of 524288000 bytes
// and three recent turns of 200000000 each, the total of 600000000 is too large: the oldest goes,
// 400000000 remain, and the other two stay.
void Checkpoints::pruneLocked(const std::string& keep) {
  if (root_.empty()) return;
  const auto top = listFolder(root_);
  if (!top) return;
  std::vector<turnFolder> turns;
  for (const std::string& scope : *top) {
    const std::string scopeDir = root_ + "/" + scope;
    if (!isFolderNoFollow(scopeDir)) continue;
    for (const std::string& turn : listFolder(scopeDir).value_or(std::vector<std::string>{})) {
      const std::string dir = scopeDir + "/" + turn;
      if (isFolderNoFollow(dir)) turns.push_back(measure(dir));
    }
  }
  std::sort(turns.begin(), turns.end(),
            [](const turnFolder& a, const turnFolder& b) { return a.created < b.created; });
  int64_t total = 0;
  for (const turnFolder& t : turns) total += t.size;
  const WallTime cutoff = std::chrono::system_clock::now() - MaxAge;
  for (const turnFolder& t : turns) {
    // The kept turn still counts towards total, so older or newer turns may have to make room for
    // it.
    if (t.dir == keep) continue;
    if (t.created >= cutoff && total <= MaxBytes) continue;
    // The manifest first, as a rewind does: a removal cut short leaves no
    // manifest that names missing copies.
    ::unlink((t.dir + "/" + kManifestName).c_str());
    std::error_code ec;
    std::filesystem::remove_all(t.dir, ec);
    if (!ec) total -= t.size;
    if (!ec) forgetLocked(t.dir);
  }
  // Removes scope folders that are now empty (and stray files in the root);
  // a folder that still holds turns refuses.
  for (const std::string& name : *top) ::remove((root_ + "/" + name).c_str());
}

void Checkpoints::StartPrune(std::string keep) {
  MutexLock g(taskMu_);
  if (stopping_) return;
  queued_.push_back([this, keep = std::move(keep)] { Prune(keep); });
  // One thread serves prunes and sweeps; the check under taskMu_ keeps two callers from each
  // starting one.
  if (!pruner_.joinable()) pruner_ = std::thread([this] { pruneLoop(); });
  taskCv_.notifyAll();
}

void Checkpoints::StartSweep(WallTime writtenBefore) {
  MutexLock g(taskMu_);
  if (stopping_) return;
  queued_.push_back([this, writtenBefore] {
    const int removed = RemoveStaleTemporaries(writtenBefore);
    logf("stale temporary files removed: %d", removed);
  });
  if (!pruner_.joinable()) pruner_ = std::thread([this] { pruneLoop(); });
  taskCv_.notifyAll();
}

int Checkpoints::RemoveStaleTemporaries(WallTime writtenBefore) {
  // A store of 500 MiB names a few thousand folders at most; the cap bounds
  // a damaged or hostile manifest.
  constexpr size_t kMaxNamedFolders = 10000;
  if (root_.empty()) return 0;
  int removed = 0;
  // A set, so a folder with many changed files is swept once.
  std::set<std::string> named;
  {
    MutexLock g(mu_);
    removed += removeStaleTemporaries(root_, writtenBefore);
    for (const std::string& scope : listFolder(root_).value_or(std::vector<std::string>{})) {
      const std::string scopeDir = root_ + "/" + scope;
      if (!isFolderNoFollow(scopeDir)) continue;
      removed += removeStaleTemporaries(scopeDir, writtenBefore);
      for (const std::string& turn : listFolder(scopeDir).value_or(std::vector<std::string>{})) {
        const std::string dir = scopeDir + "/" + turn;
        if (!isFolderNoFollow(dir)) continue;
        removed += removeStaleTemporaries(dir, writtenBefore);
        // Pending digests do not matter here, since only the paths are used.
        auto read = readManifest(dir);
        auto* m = std::get_if<checkpointManifest>(&read);
        if (!m) continue;
        for (const checkpointEntry& e : m->entries) {
          const size_t slash = e.path.find_last_of('/');
          if (slash == std::string::npos || named.size() >= kMaxNamedFolders) continue;
          // "/home/a.txt" gives "/home", while "/a.txt" gives "/", where cutting at the slash
          // would leave an empty name.
          named.insert(slash == 0 ? "/" : e.path.substr(0, slash));
        }
      }
    }
  }
  // The user's folders are looked at without the store's lock: a write of
  // this process there is newer than writtenBefore and stays.
  for (const std::string& dir : named) removed += removeStaleTemporaries(dir, writtenBefore);
  return removed;
}

// An empty queue is not enough, because pruneLoop takes a task off before running it. Stopping
// also ends the wait, as the destructor drops queued tasks that would never run.
void Checkpoints::WaitForPrunes() {
  MutexLock lk(taskMu_);
  while (!(queued_.empty() && !pruning_) && !stopping_) taskCv_.wait(taskMu_);
}

void Checkpoints::pruneLoop() {
  MutexLock lk(taskMu_);
  for (;;) {
    while (!stopping_ && queued_.empty()) taskCv_.wait(taskMu_);
    if (stopping_) return;
    std::function<void()> task = std::move(queued_.front());
    queued_.pop_front();
    // Set under the same lock as the pop, so a waiter cannot see an empty queue and an idle thread
    // while a task is about to run.
    pruning_ = true;
    // The task takes mu_ and may run long; without the lock, callers can queue more work
    // meanwhile.
    lk.unlock();
    task();
    lk.lock();
    pruning_ = false;
    // Wakes WaitForPrunes, which shares this condition variable with the loop's own wait for work.
    taskCv_.notifyAll();
  }
}

}  // namespace lumivar
