#include "checkpoints/rewind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "base/digest.h"
#include "base/fs_util.h"
#include "base/read_file.h"
#include "checkpoints/rewind_files.h"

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

std::string relinkedReason(const std::string& folder) {
  return "上级文件夹在 Korvel 修改之后被换成了符号链接：" + folder;
}

std::string replacedReason(const std::string& folder) {
  return "上级文件夹在 Korvel 修改之后被换过了：" + folder;
}

// Why the walk to a file's folder may not go on; nullopt when it may.
std::optional<std::string> walkConflict(const FolderWalk& walk) {
  if (!walk.relinked.empty()) return relinkedReason(walk.relinked);
  if (!walk.replaced.empty()) return replacedReason(walk.replaced);
  return std::nullopt;
}

const char* const kDamagedRecord = "检查点记录已损坏，无法确认这一轮改过哪些文件";

// Puts back the content from before the first change, or fails with the
// conflict's reason. walk is the file's folder as found (perhaps missing);
// current its content.
Expected<void, std::string> restore(Checkpoints& store, const std::string& scope,
                                    const rewindEntry& first, const std::string& path,
                                    FolderWalk& walk, const std::optional<CurrentFile>& current) {
  const std::string damaged = "检查点文件已损坏或丢失";
  if (first.entry.before.empty()) return damaged;
  // A saved content is as large as the file it came from, which had no limit.
  const Expected<std::string> blob =
      readFile(store.turnDir(scope, first.turn) + "/" + first.entry.before, kNoSizeLimit);
  if (!blob.ok() || sha256Hex(*blob) != first.entry.before_sha256) return damaged;
  // Already back (a change whose write never landed): writing it again could
  // only fail, on a full disk.
  if (current && current->bytes == *blob) return {};
  const mode_t mode = current ? current->mode : 0644;
  if (!walk.dir.valid()) {
    walk = openParentFolder(path, first.entry.folders, true, 0755);
    if (std::optional<std::string> conflict = walkConflict(walk)) return std::move(*conflict);
    if (walk.error) return "无法创建文件夹：" + walk.error->text();
  }
  if (auto written = replaceFileContentAt(walk.dir.get(), walk.name, path, *blob, mode);
      !written.ok()) {
    return "无法写回：" + written.error().error.text() +
           (written.error().touched ? "（文件可能只写入了一部分）" : "");
  }
  return {};
}

// Whether the file is as the path's last change left it. An unfinished
// change (the helper died, or the write failed, before it was finished)
// left either its new bytes or the old ones.
bool asLastLeftIt(const checkpointEntry& last, const std::optional<CurrentFile>& current) {
  if (!current) return !last.after_sha256.empty() ? false : !last.existed;
  const std::string digest = sha256Hex(current->bytes);
  if (!last.after_sha256.empty()) return digest == last.after_sha256;
  if (!last.writing_sha256.empty() && digest == last.writing_sha256) return true;
  return last.existed && digest == last.before_sha256;
}

std::string entryId(const checkpointEntry& e) {
  return std::to_string(e.seq) + "\n" + e.time + "\n" + e.path;
}

}  // namespace

Result Rewind(Checkpoints* store, const ContextPtr& ctx, PathLocks& locks, const std::string& scope,
              const std::vector<std::string>& turns, bool force) {
  Outcome out;
  const std::string scopeName = scope.empty() ? "_" : scope;
  std::vector<std::string> found;
  std::map<std::string, std::vector<rewindEntry>> byKey;
  std::set<std::string> undone;  // entryId of every entry this rewind answers for
  std::set<std::string> asked;
  std::set<std::string> unsealed;  // path keys named by an entry the store did not seal
  for (const std::string& turn : turns) {
    if (!asked.insert(turn).second) continue;  // a turn named twice counts once
    if (!store || !validCheckpointName(turn) || !validCheckpointName(scopeName)) {
      out.missingTurns.push_back(turn);
      continue;
    }
    const std::string dir = store->turnDir(scope, turn);
    Checkpoints::TurnRecord record = store->readTurn(dir);
    std::variant<checkpointManifest, ManifestError>& read = record.manifest;
    const std::set<int64_t>& inFlight = record.inFlight;
    const std::vector<std::string>& damaged = record.damaged;
    // Changes that a damaged manifest recorded cannot be undone: the rewind
    // says so, and the turn's checkpoints stay.
    for (const std::string& name : damaged)
      out.conflicts.push_back({dir + "/" + name, kDamagedRecord});
    auto* m = std::get_if<checkpointManifest>(&read);
    if (!m) {
      if (!std::get<ManifestError>(read).missing) {
        out.conflicts.push_back({dir + "/" + kManifestName, kDamagedRecord});
      }
      out.missingTurns.push_back(turn);
      continue;
    }
    found.push_back(turn);
    for (checkpointEntry& e : m->entries) {
      // Being written right now: its own change will finish it.
      if (inFlight.count(e.seq)) continue;
      // Only the helper's own records may name what a rewind writes or
      // deletes; a planted or altered entry leaves its path alone.
      if (!store->sealed(scope, turn, e)) unsealed.insert(locks.keyOf(e.path));
      undone.insert(entryId(e));
      byKey[locks.keyOf(e.path)].push_back({std::move(e), turn});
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
    if (unsealed.count(locks.keyOf(path))) {
      out.conflicts.push_back({path, "检查点文件已损坏或丢失"});
      continue;
    }
    // The folders on the way are passed only where they are those the first
    // change went through, and the file itself never through a link: even a
    // forced rewind puts content back or deletes only where the change was.
    FolderWalk walk = openParentFolder(path, first.entry.folders, false, 0755);
    if (std::optional<std::string> conflict = walkConflict(walk)) {
      out.conflicts.push_back({path, std::move(*conflict)});
      continue;
    }
    if (walk.error) {
      out.conflicts.push_back({path, "无法读取当前文件：" + walk.error->text()});
      continue;
    }
    std::optional<CurrentFile> current;
    if (walk.dir.valid()) {
      Expected<CurrentFile> read = readFileAt(walk.dir.get(), walk.name, path);
      if (read.ok()) {
        current = std::move(*read);
      } else if (isLinkAt(walk.dir.get(), walk.name)) {
        out.conflicts.push_back({path, "文件在 Korvel 修改之后被换成了符号链接"});
        continue;
      } else if (const SysError& e = read.error(); !missingFile(e.code)) {
        out.conflicts.push_back(
            {path, "无法读取当前文件：" + SysError("read", path, e.code, e.detail).text()});
        continue;
      }
    }
    const bool exists = current.has_value();
    if (!force && !asLastLeftIt(last.entry, current)) {
      if (last.entry.after_sha256.empty()) {
        out.conflicts.push_back({path, "Korvel 的修改没有完成，无法确认文件现在的内容"});
      } else if (!exists) {
        out.conflicts.push_back({path, "文件在 Korvel 修改之后被删除了"});
      } else {
        out.conflicts.push_back({path, "文件在 Korvel 修改之后又被改过"});
      }
      continue;
    }
    // Unfinished changes that never reached the file leave nothing to report.
    const bool anyFinished = std::any_of(entries.begin(), entries.end(), [](const rewindEntry& e) {
      return !e.entry.after_sha256.empty();
    });
    if (first.entry.existed) {
      if (Expected<void, std::string> put = restore(*store, scope, first, path, walk, current);
          !put.ok()) {
        out.conflicts.push_back({path, put.error()});
      } else if (anyFinished || !exists || sha256Hex(current->bytes) != first.entry.before_sha256) {
        out.restored.push_back(path);
      }
    } else if (exists) {
      if (::unlinkat(walk.dir.get(), walk.name.c_str(), 0) != 0) {
        const int err = errno;
        out.conflicts.push_back({path, "无法删除：" + SysError("remove", path, err).text()});
      } else {
        out.deleted.push_back(path);
      }
    }
  }

  if (out.conflicts.empty() && !found.empty()) {
    store->dropRewound(
        scope, found, [&undone](const checkpointEntry& e) { return undone.count(entryId(e)) > 0; });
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
