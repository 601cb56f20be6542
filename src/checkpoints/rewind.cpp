#include "checkpoints/rewind.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "base/digest.h"
#include "base/fs_util.h"
#include "base/read_file.h"

namespace lumivar {

namespace {

struct rewindEntry {
  checkpointEntry entry;
  std::string turn;
};

struct Conflict {
  std::string path;
  std::string reason;
};

struct Outcome {
  std::vector<std::string> restored, deleted, missingTurns;
  std::vector<Conflict> conflicts;

  Result toResult() const {
    auto list = [](const std::vector<std::string>& v) {
      json::Array a;
      for (const std::string& s : v) a.emplace_back(s);
      return json::Value(std::move(a));
    };
    json::Array c;
    for (const Conflict& x : conflicts) {
      c.push_back(json::Value::record({{"path", x.path}, {"reason", x.reason}}));
    }
    return json::Value::record({{"ok", true},
                                {"restored", list(restored)},
                                {"deleted", list(deleted)},
                                {"conflicts", json::Value(std::move(c))},
                                {"missing_turns", list(missingTurns)}});
  }
};

bool missingFile(int err) { return err == ENOENT || err == ENOTDIR; }

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Puts back the content from before the first change; "" or the conflict.
std::string restore(Checkpoints& store, const std::string& scope, const rewindEntry& first,
                    const std::string& path, bool exists) {
  if (first.entry.before.empty()) return "检查点文件已损坏或丢失";
  // A saved content is as large as the file it came from, which had no limit.
  const Expected<std::string> blob =
      readFile(store.turnDir(scope, first.turn) + "/" + first.entry.before, kNoSizeLimit);
  if (!blob.ok() || sha256Hex(*blob) != first.entry.before_sha256) {
    return "检查点文件已损坏或丢失";
  }
  mode_t mode = 0644;
  struct stat st {};
  if (exists && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto made = mkdirAll(parentOf(path), 0755); !made.ok()) {
    return "无法创建文件夹：" + made.error().text();
  }
  if (auto written = replaceFileContent(path, *blob, mode); !written.ok()) {
    return "无法写回：" + written.error().text();
  }
  return "";
}

std::string entryId(const checkpointEntry& e) {
  return std::to_string(e.seq) + "\n" + e.time + "\n" + e.path;
}

// Removes the checkpoints that the rewind has accounted for (store mutex
// held). Changes of other files may have been saved in the same turn while
// the rewind ran (their paths were not locked): those entries, finished or
// still being written, stay with their blobs, so that they can be rewound
// later. Unfinished entries of an earlier process go with the rest.
void dropTurn(Checkpoints& store, const std::string& dir, const std::set<std::string>& undone) {
  auto read = readManifest(dir);
  auto* m = std::get_if<checkpointManifest>(&read);
  std::vector<checkpointEntry> kept, dropped;
  if (m) {
    for (checkpointEntry& e : m->entries) {
      const bool stays = !undone.count(entryId(e)) &&
                         (!e.after_sha256.empty() || store.inFlightLocked(dir, e.seq));
      (stays ? kept : dropped).push_back(std::move(e));
    }
  }
  if (kept.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return;
  }
  m->entries = std::move(kept);
  // On failure the entries stay; rewinding them again is harmless.
  if (!writeManifest(dir, *m).ok()) return;
  for (const checkpointEntry& e : dropped) {
    if (!e.before.empty()) ::unlink((dir + "/" + e.before).c_str());
  }
}

}  // namespace

Result Rewind(Checkpoints* store, const ContextPtr& ctx, PathLocks& locks, const std::string& scope,
              const std::vector<std::string>& turns, bool force) {
  Outcome out;
  const std::string scopeName = scope.empty() ? "_" : scope;
  std::vector<std::string> found;
  std::map<std::string, std::vector<rewindEntry>> byKey;
  std::set<std::string> undone;  // entryId of every finished entry read
  std::set<std::string> asked;
  std::set<std::string> unsealed;  // path keys named by an entry the store did not seal
  for (const std::string& turn : turns) {
    if (!asked.insert(turn).second) continue;  // a turn named twice counts once
    if (!store || !validCheckpointName(turn) || !validCheckpointName(scopeName)) {
      out.missingTurns.push_back(turn);
      continue;
    }
    std::variant<checkpointManifest, ManifestError> read;
    {
      std::lock_guard<std::mutex> g(store->mutex());
      read = readManifest(store->turnDir(scope, turn));
    }
    auto* m = std::get_if<checkpointManifest>(&read);
    if (!m) {
      out.missingTurns.push_back(turn);
      continue;
    }
    found.push_back(turn);
    for (checkpointEntry& e : m->entries) {
      // An entry without the digest of what was written is a change that
      // never completed (the write failed or the helper died meanwhile).
      if (e.after_sha256.empty()) continue;
      // Only the helper's own records may name what a rewind writes or
      // deletes; a planted or altered entry leaves its path alone.
      if (!store->sealed(scope, turn, e)) unsealed.insert(pathKey(e.path));
      undone.insert(entryId(e));
      byKey[pathKey(e.path)].push_back({std::move(e), turn});
    }
  }

  std::vector<std::string> paths;
  std::map<std::string, const std::vector<rewindEntry>*> byPath;
  for (auto& [key, entries] : byKey) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const rewindEntry& a, const rewindEntry& b) {
                       if (a.entry.time != b.entry.time) return a.entry.time < b.entry.time;
                       return a.entry.seq < b.entry.seq;
                     });
    paths.push_back(entries.front().entry.path);
    byPath[entries.front().entry.path] = &entries;
  }
  std::sort(paths.begin(), paths.end());

  const PathLocks::Held held = paths.empty() ? PathLocks::Held() : locks.LockAll(ctx, paths);

  for (const std::string& path : paths) {
    if (ctx->done()) throw Cancelled();
    const std::vector<rewindEntry>& entries = *byPath[path];
    const rewindEntry& first = entries.front();
    const rewindEntry& last = entries.back();
    if (unsealed.count(pathKey(path))) {
      out.conflicts.push_back({path, "检查点文件已损坏或丢失"});
      continue;
    }
    const Expected<std::string> current = readFile(path, kNoSizeLimit);
    if (!current.ok() && !missingFile(current.error().code)) {
      const SysError& e = current.error();
      out.conflicts.push_back(
          {path, "无法读取当前文件：" + SysError("read", path, e.code, e.detail).text()});
      continue;
    }
    const bool exists = current.ok();
    if (!force) {
      if (!exists) {
        out.conflicts.push_back({path, "文件在 Korvel 修改之后被删除了"});
        continue;
      }
      if (sha256Hex(*current) != last.entry.after_sha256) {
        out.conflicts.push_back({path, "文件在 Korvel 修改之后又被改过"});
        continue;
      }
    }
    if (first.entry.existed) {
      std::string conflict = restore(*store, scope, first, path, exists);
      if (conflict.empty()) {
        out.restored.push_back(path);
      } else {
        out.conflicts.push_back({path, std::move(conflict)});
      }
    } else if (exists) {
      if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        out.conflicts.push_back({path, "无法删除：" + SysError("remove", path, err).text()});
      } else {
        out.deleted.push_back(path);
      }
    }
  }

  if (out.conflicts.empty() && !found.empty()) {
    std::lock_guard<std::mutex> g(store->mutex());
    for (const std::string& turn : found) dropTurn(*store, store->turnDir(scope, turn), undone);
    ::rmdir((store->root() + "/" + scopeName).c_str());
  }
  return out.toResult();
}

RewindTool::RewindTool(std::shared_ptr<Checkpoints> store, std::shared_ptr<PathLocks> locks)
    : store_(std::move(store)), locks_(std::move(locks)) {}

ActionPlan RewindTool::PlanRewind(const JobPtr& job) const {
  const std::string scope = job->args.Has("scope") ? job->args.Str("scope", "") : job->Scope;
  const std::vector<std::string> turns =
      job->args.Strings("turns").value_or(std::vector<std::string>{});
  if (turns.empty()) throw ToolError("invalid_arguments", "device_rewind 需要 turns。");
  const bool force = job->args.Bool("force", false);
  ActionPlan plan;
  plan.Class = ClassAction;
  plan.Kind = "edit";
  plan.Label = "回退文件";
  plan.Internal = true;
  plan.DenyReadOnly = true;
  plan.Activity = "回退 Korvel 修改的文件";
  plan.Run = [store = store_, locks = locks_, scope, turns, force](const ContextPtr& ctx) {
    return Rewind(store.get(), ctx, *locks, scope, turns, force);
  };
  return plan;
}

}  // namespace lumivar
