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

// Replaces the file's content: through a temporary file and a rename
// (writeFileAtomic), or, when that fails (a folder that allows no new files),
// by writing straight into the path, never through a symbolic link (the
// rename replaces a link, the direct write fails with ELOOP); a file created
// that way gets mode.
// Fails with the failure of the direct write ("open /x/a.txt: Permission
// denied").
Expected<void> replaceFileContent(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace lumivar
