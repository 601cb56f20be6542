#pragma once
// The file access of a rewind, which must not be led elsewhere by symbolic
// links: a folder on the way to a file is opened one component at a time
// from "/" without following links, so a folder that someone replaced with a
// link after the assistant's change is found and reported rather than
// followed; the file itself is read, written and deleted relative to its
// folder and never through a link.
//
// Plain functions; thread-safe (no shared state). They block only on the
// file system; nothing here waits otherwise.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/fd.h"
#include "base/fs_util.h"

namespace lumivar {

// Where the walk to a file's folder ended.
struct FolderWalk {
  UniqueFd dir;                   // the folder holding the file, when it was reached
  std::string name;               // the file's name in it
  std::string relinked;           // a folder on the way that is now a link made after `since`
  std::optional<SysError> error;  // a failure other than a missing folder
  // No error and no new link, but a folder on the way is missing.
  bool missing() const { return !dir.valid() && relinked.empty() && !error; }
};

// Opens the folder that holds the absolute path. A component that is a
// symbolic link made clearly before `since` (the time of the assistant's
// first change, so the change was made through it) is followed; a newer one
// ends the walk with `relinked`. With create, missing folders are made with mode
// (exactly).
FolderWalk openParentFolder(const std::string& path, const timespec& since, bool create,
                            mode_t mode);

// The content of name in dir, not following a link (ELOOP for one), with
// its permission bits; SysError "open" or "read" (also for a folder) on
// failure.
struct CurrentFile {
  std::string bytes;
  mode_t mode = 0;
};
Expected<CurrentFile> readFileAt(int dir, const std::string& name, const std::string& path);

// Whether name in dir is a symbolic link.
bool isLinkAt(int dir, const std::string& name);

// Replaces the content of name in dir: a temporary ".lumivar-*.tmp" file in
// dir renamed over it, or, only when dir refuses new files (EACCES, EPERM),
// a direct write that does not follow a link. Any other failure (a full
// disk) leaves the file as it was; WriteFailure says whether the direct
// write may have cut it short.
Expected<void, WriteFailure> replaceFileContentAt(int dir, const std::string& name,
                                                  const std::string& path, std::string_view bytes,
                                                  mode_t mode);

}  // namespace lumivar
