#pragma once
// Extracting one folder of a GitHub repository archive (a zip whose entries
// lie under one top-level folder) into a destination folder, refusing
// anything unsafe: names with a backslash or NUL, absolute names, "..",
// symbolic links, devices, pipes and sockets, more than 10000 entries (files,
// folders, and folders that only a deeper name implies, each counts) and more
// than 200 MiB of content counted as it inflates (declared sizes are never
// trusted). Files get mode 0755 when the entry has an execute bit, else 0644;
// folders 0755. Paths in failures are cut like any text from outside.
//
// Thread-safe (no shared state); blocks only on the file system. A refusal
// raises ToolError and leaves what was written so far in the destination;
// the caller removes it with its temporary folder.

#include <cstdint>
#include <string>
#include <string_view>

namespace lumivar {

inline constexpr int64_t kExtractFileLimit = 10000;
inline constexpr int64_t kExtractByteLimit = 209715200;

struct ExtractLimits {
  int64_t files = kExtractFileLimit;  // files and folders
  int64_t bytes = kExtractByteLimit;
};

// The number of regular files written.
int64_t extractFolder(std::string_view archive, std::string_view folder,
                      const std::string& destination, ExtractLimits limits = {});

// The first name in the archive's central directory that holds a NUL byte,
// each NUL written as "\0"; "" when none does. libzip hands names over as C
// strings with NULs replaced, so they are looked for in the raw directory.
std::string centralNameWithNul(std::string_view archive);

}  // namespace lumivar
