#pragma once
// Small file-system helpers (the checkpoint store, the write tools, start-up):
// folder creation and replacing a file's content. Thread-safe (no shared
// state); they block only on the file system.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumivar {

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

// Replaces the file's content through a temporary file and a rename
// (writeFileAtomic). Only when the folder refuses that (EACCES, EPERM) are
// the bytes written straight into the path, never through a symbolic link
// (the rename replaces a link, the direct write fails with ELOOP), a file
// created that way getting mode; every other failure (no space, quota, I/O error) leaves the file
// untouched. The failure is that of the last step tried ("open /x/a.txt:
// Permission denied").
Expected<void, WriteFailure> replaceFileContent(const std::string& path, std::string_view bytes,
                                                mode_t mode);

// Renames path to path + "." + tag, or, when an entry of that name exists,
// to path + "." + tag + "-2", "-3"... (a file kept for the user must not
// replace an earlier one). Returns the new path; fails with SysError "rename"
// (ENOENT when path is missing). The name is chosen before the rename, so two
// callers racing for one folder could pick the same name: callers own their
// folder (the data directory, under the single-instance lock).
Expected<std::string> moveAside(const std::string& path, const std::string& tag);

}  // namespace lumivar
