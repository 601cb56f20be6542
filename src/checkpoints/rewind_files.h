#pragma once
// The file access of a rewind, which must not be led elsewhere by symbolic
// links or by folders put in place of others: a folder on the way to a file
// is opened one component at a time from "/", and passed through only when
// it is the folder that the change went through (its identity, recorded at
// saving, still matches); a link is followed only to such a folder. The
// file itself is read, written and deleted relative to its folder and never
// through a link.
//
// Plain functions; thread-safe (no shared state). They block only on the
// file system; nothing here waits otherwise.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/fd.h"

namespace lumivar {

// The identity ("<device>:<inode>") of each folder on the way to the file at
// the absolute path, from the first below "/" down to the file's own, each
// reached as the path reaches it (through links); it stops at the first
// folder that cannot be opened.
std::vector<std::string> recordFolders(const std::string& path);

// Where the walk to a file's folder ended.
struct FolderWalk {
  UniqueFd dir;                   // the folder holding the file, when it was reached
  std::string name;               // the file's name in it
  std::string relinked;           // a folder on the way that is a link it may not follow
  std::string replaced;           // a folder on the way that is not the one recorded
  std::optional<SysError> error;  // a failure other than a missing folder
  // No error and no strange folder, but a folder on the way is missing.
  bool missing() const { return !dir.valid() && relinked.empty() && replaced.empty() && !error; }
};

// Opens the folder that holds the absolute path. folders are the identities
// recorded when the file was changed (recordFolders): a component with one
// must be that folder, and when it is a link, the link must lead to it
// (relinked otherwise); a real folder of another identity is replaced. A
// component without one (none recorded: an entry of an older helper) must
// be a real folder, never a link. With create, missing folders are made with
// mode (exactly); the folders below a made one are new and need no identity.
FolderWalk openParentFolder(const std::string& path, const std::vector<std::string>& folders,
                            bool create, mode_t mode);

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

}  // namespace lumivar
