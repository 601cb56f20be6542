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
#include "engine/tool.h"

namespace lumivar {

namespace {

std::string scopeFolderName(std::string_view scope) {
  return scope.empty() ? std::string("_") : std::string(scope);
}

[[noreturn]] void saveFailed(const std::string& why) {
  throw ToolError("io_error", "无法保存检查点：" + why);
}

WallTime modTime(const struct stat& st) {
  const timespec t = modifiedTime(st);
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

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct turnFolder {
  std::string dir;
  WallTime created;
  int64_t size = 0;
};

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

bool validCheckpointName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Checkpoints::Checkpoints(std::string root) : root_(std::move(root)), key_(loadKey(root_)) {}

Checkpoints::~Checkpoints() {
  {
    std::lock_guard<std::mutex> g(taskMu_);
    stopping_ = true;
    queued_.clear();
  }
  taskCv_.notify_all();
  if (pruner_.joinable()) pruner_.join();
}

bool Checkpoints::Usable(std::string_view scope, std::string_view turn) const {
  return !root_.empty() && validCheckpointName(turn) && validCheckpointName(scopeFolderName(scope));
}

std::string Checkpoints::turnDir(std::string_view scope, std::string_view turn) const {
  return root_ + "/" + scopeFolderName(scope) + "/" + std::string(turn);
}

int64_t Checkpoints::Save(const std::string& scope, const std::string& thread,
                          const std::string& turn, const std::string& path, bool existed,
                          std::string_view previous) {
  // The names become folder names: anything else could leave the root.
  if (!Usable(scope, turn)) saveFailed("invalid scope or turn name");
  const std::string dir = turnDir(scope, turn);
  const std::string now = formatCheckpointTime(std::chrono::system_clock::now());
  std::unique_lock<std::mutex> lk(mu_);
  if (auto made = mkdirAll(dir, 0700); !made.ok()) saveFailed(made.error().text());

  auto read = readManifest(dir);
  checkpointManifest m;
  if (auto* old = std::get_if<checkpointManifest>(&read)) {
    m = std::move(*old);
  } else {
    m = checkpointManifest{scope, turn, thread, now, {}};
  }
  checkpointEntry e;
  e.seq = 1;
  for (const checkpointEntry& x : m.entries) e.seq = std::max(e.seq, x.seq + 1);
  e.path = path;
  e.existed = existed;
  e.time = now;
  std::string blob;
  if (existed) {
    e.before = std::to_string(e.seq) + ".bin";
    e.before_sha256 = sha256Hex(previous);
    blob = dir + "/" + e.before;
    if (auto saved = writeFileAtomic(blob, previous, 0600); !saved.ok()) {
      saveFailed(saved.error().text());
    }
  }
  e.mac = entryMac(scope, turn, e);
  m.entries.push_back(e);
  if (auto written = writeManifest(dir, m); !written.ok()) {
    if (!blob.empty()) ::unlink(blob.c_str());
    saveFailed(written.error().text());
  }

  inFlight_.emplace(dir, e.seq);
  const bool first = seen_.insert(scopeFolderName(scope) + "/" + turn).second;
  lk.unlock();
  if (first) StartPrune(dir);
  return e.seq;
}

void Checkpoints::update(
    const std::string& scope, const std::string& turn,
    const std::function<void(checkpointManifest&, const std::string& dir)>& change) {
  if (!Usable(scope, turn)) return;
  std::lock_guard<std::mutex> g(mu_);
  updateLocked(turnDir(scope, turn), change);
}

void Checkpoints::updateLocked(
    const std::string& dir,
    const std::function<void(checkpointManifest&, const std::string& dir)>& change) {
  auto read = readManifest(dir);
  auto* m = std::get_if<checkpointManifest>(&read);
  if (!m) return;
  change(*m, dir);
  (void)writeManifest(dir, *m);
}

void Checkpoints::settle(
    const std::string& scope, const std::string& turn, int64_t seq,
    const std::function<void(checkpointManifest&, const std::string& dir)>& change) {
  if (!Usable(scope, turn)) return;
  const std::string dir = turnDir(scope, turn);
  std::lock_guard<std::mutex> g(mu_);
  inFlight_.erase({dir, seq});
  updateLocked(dir, change);
}

bool Checkpoints::inFlightLocked(const std::string& dir, int64_t seq) const {
  return inFlight_.count({dir, seq}) > 0;
}

void Checkpoints::Finish(const std::string& scope, const std::string& turn, int64_t seq,
                         std::string_view written) {
  FinishDigest(scope, turn, seq, sha256Hex(written));
}

void Checkpoints::FinishDigest(const std::string& scope, const std::string& turn, int64_t seq,
                               const std::string& digest) {
  settle(scope, turn, seq, [&](checkpointManifest& m, const std::string&) {
    for (checkpointEntry& e : m.entries) {
      if (e.seq == seq) e.after_sha256 = digest;
    }
  });
}

void Checkpoints::Abort(const std::string& scope, const std::string& turn, int64_t seq) {
  settle(scope, turn, seq, [&](checkpointManifest& m, const std::string& dir) {
    auto it = std::find_if(m.entries.begin(), m.entries.end(),
                           [&](const checkpointEntry& e) { return e.seq == seq; });
    if (it == m.entries.end()) return;
    if (!it->before.empty()) ::unlink((dir + "/" + it->before).c_str());
    m.entries.erase(it);
  });
}

void Checkpoints::Prune(const std::string& keep) {
  std::lock_guard<std::mutex> g(mu_);
  pruneLocked(keep);
}

void Checkpoints::pruneLocked(const std::string& keep) {
  if (root_.empty()) return;
  const auto top = listFolder(root_);
  if (!top) return;
  std::vector<turnFolder> turns;
  for (const std::string& scope : *top) {
    const std::string scopeDir = root_ + "/" + scope;
    if (!isFolder(scopeDir)) continue;
    for (const std::string& turn : listFolder(scopeDir).value_or(std::vector<std::string>{})) {
      const std::string dir = scopeDir + "/" + turn;
      if (isFolder(dir)) turns.push_back(measure(dir));
    }
  }
  std::sort(turns.begin(), turns.end(),
            [](const turnFolder& a, const turnFolder& b) { return a.created < b.created; });
  int64_t total = 0;
  for (const turnFolder& t : turns) total += t.size;
  const WallTime cutoff = std::chrono::system_clock::now() - MaxAge;
  for (const turnFolder& t : turns) {
    if (t.dir == keep) continue;
    if (t.created >= cutoff && total <= MaxBytes) continue;
    std::error_code ec;
    std::filesystem::remove_all(t.dir, ec);
    if (!ec) total -= t.size;
  }
  // Removes scope folders that are now empty (and stray files in the root);
  // a folder that still holds turns refuses.
  for (const std::string& name : *top) ::remove((root_ + "/" + name).c_str());
}

void Checkpoints::StartPrune(std::string keep) {
  std::lock_guard<std::mutex> g(taskMu_);
  if (stopping_) return;
  queued_.push_back(std::move(keep));
  if (!pruner_.joinable()) pruner_ = std::thread([this] { pruneLoop(); });
  taskCv_.notify_all();
}

void Checkpoints::WaitForPrunes() {
  std::unique_lock<std::mutex> lk(taskMu_);
  taskCv_.wait(lk, [this] { return (queued_.empty() && !pruning_) || stopping_; });
}

void Checkpoints::pruneLoop() {
  std::unique_lock<std::mutex> lk(taskMu_);
  for (;;) {
    taskCv_.wait(lk, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    std::string keep = std::move(queued_.front());
    queued_.pop_front();
    pruning_ = true;
    lk.unlock();
    Prune(keep);
    lk.lock();
    pruning_ = false;
    taskCv_.notify_all();
  }
}

}  // namespace lumivar
