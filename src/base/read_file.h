#pragma once
// Whole-file reads with a size limit.
//
// Files are opened without blocking, so a named pipe or a terminal never holds
// the caller, and the limit bounds the memory a device without end (/dev/zero)
// can take. Thread-safe (no shared state); blocks only on the file system.

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/expected.h"

namespace lumivar {

// For callers that must take a file of any size (a file being edited).
inline constexpr int64_t kNoSizeLimit = INT64_MAX - 1;

enum class FileKind { any, regularOnly };

// The file's bytes. Failures: SysError "open"/"read" with errno; "read" with
// EFBIG when the file holds more than maxBytes (it may have grown since its
// size was taken, or be a device without end); with FileKind::regularOnly,
// "read" with the detail "not a regular file" for anything else.
Expected<std::string> readFile(const std::string& path, int64_t maxBytes,
                               FileKind kind = FileKind::any);

// Whether a readFile failure is the size limit.
inline bool isTooLarge(const SysError& e) { return e.code == EFBIG && e.detail.empty(); }

}  // namespace lumivar
