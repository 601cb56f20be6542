#pragma once
// Small file-system helpers of the checkpoint store: whole-file reads and
// folder creation with the failure as text. Thread-safe (no shared state);
// they block only on the file system.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace lumivar::checkpoint_fs {

// "<op> <path>: <system error text>".
std::string errorText(const char* op, const std::string& path, int err);

struct FileBytes {
  std::string bytes;
  int err = 0;  // errno of the failed open or read; 0 on success
  bool ok() const { return err == 0; }
};
FileBytes readFile(const std::string& path);

// Creates path and its missing parents with mode (exactly, whatever the
// umask); nullopt or the failure.
std::optional<std::string> mkdirAll(const std::string& path, mode_t mode);

struct WriteFailure {
  int err = 0;       // errno of the direct write
  std::string text;  // "open /x/a.txt: Permission denied"
};
// Replaces the file's content: through a temporary file and a rename
// (writeFileAtomic), or, when that fails (a folder that allows no new files),
// by writing straight into the path; a file created that way gets mode.
// nullopt on success, else the failure of the direct write.
std::optional<WriteFailure> replaceFileContent(const std::string& path, std::string_view bytes,
                                               mode_t mode);

}  // namespace lumivar::checkpoint_fs
