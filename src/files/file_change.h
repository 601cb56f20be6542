#pragma once
// The steps every change of a file by the write and edit tools shares: the
// checkpoint of the old content, the atomic write, the new read stamp, and
// the description of the change (checkpoint key and unified diff) in the
// result; and the numbered snippet around an edit.
//
// Thread-safe as far as FileTools and Checkpoints are; the caller holds the
// file's path lock for the whole change. Nothing waits but the file system
// and the store's mutex.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/fs_util.h"
#include "engine/tool.h"
#include "files/file_tools.h"

namespace lumivar {

// Whether changes in this scope and turn get a checkpoint: false without a
// store.
bool checkpointsUsable(const FileTools& files, const std::string& scope, const std::string& turn);

// Checkpoints the old bytes (when usable), writes the new ones as `name` in
// the open folder dir (replaceFileContentAt; path names that file) and
// records the new read stamp. A write that failed before touching the file
// takes the checkpoint entry back; one that may have left part of the new
// bytes keeps it (with the digest of what the file now holds), so that a
// rewind restores the old content. Either way it raises (raiseWriteFailure).
void change(FileTools& files, const std::string& scope, const std::string& thread,
            const std::string& turn, const std::string& path, int dir, const std::string& name,
            bool existed, std::string_view oldBytes, std::string_view newBytes, mode_t mode);

// Adds "checkpoint", "diff" and "diff_truncated" to result when checkpoints
// are usable; no diff when either side is not text.
void describeChange(Result& result, const FileTools& files, const std::string& scope,
                    const std::string& turn, const std::string& path, bool existed,
                    std::string_view oldBytes, std::string_view newBytes);

// Replaces the file's content (replaceFileContent) without a checkpoint;
// raises as raiseWriteFailure.
void atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);

// Raises the ToolError for a failed write: access_denied "macOS 拒绝写入：" +
// path, or io_error "写入文件失败：" + error text; for a file that may be
// partly written, io_error that says so (and whether the old content was
// kept in a checkpoint).
[[noreturn]] void raiseWriteFailure(const std::string& path, const WriteFailure& failure,
                                    bool checkpointKept);

// The numbered lines around text[position, position + length), four lines of
// context on each side, at most about 6000 bytes.
std::string snippet(std::string_view text, size_t position, size_t length);

}  // namespace lumivar
