#pragma once
// Replacing a file as one step: a reader of the path sees either the old file
// or the complete new one, never a partial write, even when the process dies
// mid-way.
//
// Thread-safe (no shared state); blocks only on the file-system calls it makes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumivar {

// Writes bytes to a new ".lumivar-<random>.tmp" file beside path with the
// given mode, syncs it and renames it over path. Fails with the first failure
// (text "open /dir/.lumivar-….tmp: No such file or directory"); then the
// temporary file is removed and path is untouched.
Expected<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode);

// The same for a file that must not exist yet: the complete file appears at
// path, or nothing does. An existing path is never replaced (SysError "link"
// with EEXIST), even one made by another process meanwhile.
Expected<void> writeFileExclusive(const std::filesystem::path& path, std::string_view bytes,
                                  mode_t mode);

}  // namespace lumivar
