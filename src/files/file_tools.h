#pragma once
// The shared state of the file tools: turns the assistant's path text into
// clean absolute paths, keeps a working directory per conversation scope,
// decides whether a path lies inside the project folder and under which rule
// key a change to it is approved, and keeps read stamps so that a file is
// never overwritten on the strength of a stale read.
//
// One FileTools lives as long as the agent and is shared by all tool
// families. Thread-safe: mu_ guards only the two maps and is never held
// during file-system access or hashing. Nothing here waits on anything but
// the file system.

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/mutex.h"
#include "base/path_locks.h"
#include "permissions/settings.h"

namespace lumivar {

class Checkpoints;  // the checkpoint store; FileTools only carries it

// A file as the helper last saw it.
struct Stamp {
  int64_t size = 0;
  timespec written{};  // modification time, full precision
  std::string hash;    // SHA-256 of the bytes read or written, lower-case hex
};

class FileTools {
 public:
  // checkpoints may be null (no data directory): callers then treat
  // checkpoints as unusable.
  FileTools(std::shared_ptr<Settings> settings, std::shared_ptr<PathLocks> locks,
            std::shared_ptr<Checkpoints> checkpoints = nullptr);

  // The assistant's path text as a clean absolute path. Raises ToolError
  // invalid_arguments (nothing left after trimming) or invalid_path (NUL).
  std::string Resolve(const std::string& scope, std::string_view text) const;

  // The scope's recorded directory while it still exists, else DefaultDirectory.
  std::string WorkingDirectory(const std::string& scope) const;
  // Ignored unless dir is an existing directory.
  void SetWorkingDirectory(const std::string& scope, const std::string& dir);
  void ResetWorkingDirectories();
  // The project folder when it exists, else the home folder, else "/".
  std::string DefaultDirectory() const;

  // Whether a resolved path lies inside the project folder, with the folder
  // and every component below it a real directory (no symbolic links).
  bool InsideProject(const std::string& path) const;
  // "edit:project:<folder>" inside the project, else "edit:<parent>"; the
  // folder as spelled, never case-folded or trimmed.
  std::string editRule(const std::string& path) const;

  // Records the stamp of path (fresh stat) with the SHA-256 of bytes; does
  // nothing when the stat fails.
  void remember(const std::string& scope, const std::string& path, std::string_view bytes);
  // The same with the digest already computed (lower-case hex).
  void rememberDigest(const std::string& scope, const std::string& path, std::string hexDigest);
  // Returns when the file is as the scope last saw it (same size and time, or
  // same content); raises read_required or file_changed otherwise. The stamp
  // is looked up under path, else under alias (the link the assistant named
  // it by, when path is that link's target).
  void requireFresh(const std::string& scope, const std::string& path,
                    const std::string& alias = {}) const;
  // The same for the file `name` in the open folder dir, which is where path
  // now leads; the entry is taken as it is, never through a link.
  void requireFreshAt(const std::string& scope, const std::string& path, const std::string& alias,
                      int dir, const std::string& name) const;
  // rememberDigest with the status of `name` in the open folder dir.
  void rememberDigestAt(const std::string& scope, const std::string& path, int dir,
                        const std::string& name, std::string hexDigest);

  const std::shared_ptr<Settings>& settings() const { return settings_; }
  PathLocks& locks() const { return *locks_; }
  // Null when the helper has no checkpoint store.
  const std::shared_ptr<Checkpoints>& checkpoints() const { return checkpoints_; }

 private:
  // The scope's stamp of path (else of alias); raises read_required.
  Stamp stampOf(const std::string& scope, const std::string& path, const std::string& alias) const;
  void record(const std::string& scope, const std::string& path, const struct stat& st,
              std::string hexDigest);

  static std::string readKey(const std::string& scope, const std::string& path) {
    return scope + "|" + path;
  }

  const std::shared_ptr<Settings> settings_;
  mutable Mutex mu_;
  std::map<std::string, std::string> cwd_ GUARDED_BY(mu_);  // scope -> directory
  std::map<std::string, Stamp> reads_ GUARDED_BY(mu_);      // read key -> stamp
  const std::shared_ptr<PathLocks> locks_;
  const std::shared_ptr<Checkpoints> checkpoints_;
};

// What a change of path would change: path itself, or, when its last
// component is a symbolic link, the path the link leads to (through a chain
// of links, with ".." taken where the system takes it). Changes are decided
// on and made at that path, so that a link cannot carry an approval for one
// place to another. SysError "readlink" on failure (ELOOP for an endless
// chain).
Expected<std::string> changeTarget(const std::string& path);

}  // namespace lumivar
