#pragma once
// Clearing away the temporary files that a killed helper left behind: the
// ".lumivar-<16 hex digits>.tmp" files of writeFileAtomic. Only files of
// exactly that name, regular, owned by this user, not made by this process
// (TempFile keeps count) and last written before a given time (the start of
// this process, when no other helper of the same data directory could run)
// are removed, so a write in progress is never touched.
//
// Thread-safe (no shared state); blocks only on the file system.

#include <chrono>
#include <string>
#include <string_view>

namespace lumivar {

// Whether name is one writeFileAtomic gives its temporary files.
bool isHelperTempName(std::string_view name);

// Removes the stale temporary files directly inside dir (not below it);
// returns how many. A folder that cannot be listed has none.
int removeStaleTemporaries(const std::string& dir,
                           std::chrono::system_clock::time_point writtenBefore);

}  // namespace lumivar
