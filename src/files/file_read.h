#pragma once
// Whole-file reads and file status for the file tools, with the failures the
// assistant sees ("macOS 拒绝访问：…", "读取文件失败：…").
//
// Thread-safe (no shared state). Reads block only on the file system; files
// are opened non-blocking, so a named pipe or a terminal never holds a job.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "checkpoints/rewind_files.h"

namespace lumivar {

// The access failure with the advice about the privacy settings.
std::string accessDeniedMessage(const std::string& path);

// Whether errno value err means that the system denied access.
bool isAccessDenied(int err);

// Reads the whole file, whatever its size (base readFile). Denied access
// raises access_denied with the long message; any other failure raises
// io_error "读取文件失败：" + error text.
std::string readFileOrThrow(const std::string& path);

// The content and permission bits of `name` in the open folder dir, never
// through a symbolic link, and only of a regular file; raises like
// readFileOrThrow, naming path.
CurrentFile readFileAtOrThrow(int dir, const std::string& name, const std::string& path);

// Reads the file from the start in pieces of up to 256 KiB, each filled as
// far as the file allows (so the first piece holds the first 8000 bytes when
// the file has them), and hands each to `piece`, which may keep it only for
// the call and returns false to stop early. Raises like readFileOrThrow.
enum class StreamEnd { end, stopped, tooLarge };
StreamEnd streamFile(const std::string& path, int64_t maxBytes,
                     const std::function<bool(std::string_view)>& piece);

// stat() following symbolic links; the errno value on failure.
struct FileStatus {
  struct stat st {};
  int err = 0;
  bool ok() const { return err == 0; }
};
FileStatus statPath(const std::string& path);

}  // namespace lumivar
