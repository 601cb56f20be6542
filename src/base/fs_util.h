#pragma once
// Small file-system helpers (the checkpoint store, the write tools, start-up):
// what kind of entry a path is, folder creation, the folder a tool or a child
// process works in, replacing a file's content, the real form of a path and
// a walk to a folder that follows no symbolic link. Thread-safe (no shared
// state); they block only on the file system.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/fd.h"

namespace lumivar {

// The path exists (links followed) and is a folder.
bool isFolder(const std::string& path);
// The entry itself is a folder: a link to one is not.
bool isFolderNoFollow(const std::string& path);
// The path exists (links followed) and is a regular file.
bool isRegularFile(const std::string& path);

// The home folder (homeDirectory) when it is an existing folder, else "/".
std::string homeOrRoot();
// project when it names an existing folder, else homeOrRoot(): the folder a
// tool works in and a child process starts in when the user set no other.
std::string projectOrHome(const std::string& project);

// Creates path and its missing parents with mode (exactly, whatever the
// umask). Fails with SysError "mkdir" or "chmod".
Expected<void> mkdirAll(const std::string& path, mode_t mode);

struct WriteFailure {
  SysError error;
  // The path may hold part of the new bytes: a direct write failed after it
  // had truncated the file. Otherwise the file is as it was.
  bool touched = false;
};

// Whether a failed write with errno err may have been refused by the folder
// (no new files, no rename) rather than by the disk.
bool folderRefusesNewFiles(int err);

// Writes all of bytes to fd, again after EINTR; SysError "write" naming path
// on failure (EIO for a write that wrote nothing). Each write passes the
// write-fault seam (WriteStep::write).
Expected<void> writeAllTo(int fd, std::string_view bytes, const std::string& path);

// Replaces the content of name, taken relative to the folder descriptor dir
// (or to the working folder with AT_FDCWD; an absolute name ignores dir):
// the bytes go into a new ".lumivar-<16 hex digits>.tmp" file in name's own
// folder, made with mode, synced and renamed over name. Only when the folder
// refuses that (EACCES, EPERM) are the bytes written straight into name,
// never through a symbolic link (the rename replaces a link, the direct
// write fails with ELOOP), a file created that way getting mode; every other
// failure (no space, quota, I/O error) leaves the file untouched and no
// temporary behind. path is the file's full path, for the failure's text,
// which is that of the last step tried ("open /x/a.txt: Permission denied").
Expected<void, WriteFailure> replaceFileContentAt(int dir, const std::string& name,
                                                  const std::string& path, std::string_view bytes,
                                                  mode_t mode);
// The same for a path.
Expected<void, WriteFailure> replaceFileContent(const std::string& path, std::string_view bytes,
                                                mode_t mode);

// Renames path to path + "." + tag, or, when an entry of that name exists,
// to path + "." + tag + "-2", "-3"... (a file kept for the user must not
// replace an earlier one). Returns the new path; fails with SysError "rename"
// (ENOENT when path is missing). The name is chosen before the rename, so two
// callers racing for one folder could pick the same name: callers own their
// folder (the data directory, under the single-instance lock).
Expected<std::string> moveAside(const std::string& path, const std::string& tag);

// Which file or folder a path leads to: device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of what path leads to (links followed); nullopt when missing.
std::optional<FileId> fileIdOf(const std::string& path);

// The path with every symbolic link of its existing part resolved: the
// deepest existing ancestor (itself included) through realpath, then the
// rest as written. The path unchanged when realpath fails (a link that leads
// nowhere, a folder that cannot be searched).
std::string realPathOf(const std::string& path);

// Where a walk to a folder ended.
struct FolderOpen {
  UniqueFd dir;                   // the folder, when it was reached
  std::string link;               // the first component on the way that is a symbolic link
  std::optional<SysError> error;  // any other failure
  // No error and no link, but a folder on the way does not exist.
  bool missing() const { return !dir.valid() && link.empty() && !error; }
};

// Opens the absolute folder path one component at a time from "/", never
// following a symbolic link, so that a folder replaced by a link since the
// caller decided on the path is found rather than followed. With create,
// missing folders are made with mode (exactly, whatever the umask). Uses only
// openat, fstatat and mkdirat, so it works alike on macOS and Linux.
FolderOpen openFolderNoFollow(const std::string& folder, bool create, mode_t mode);

}  // namespace lumivar
