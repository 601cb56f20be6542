#pragma once
// The file tools' path locks in the form a rewind takes them, so that a
// rewind and the write and edit tools exclude each other per file.
//
// The returned functions share ownership of the FileTools; thread-safe.

#include <memory>

#include "checkpoints/rewind.h"
#include "files/file_tools.h"

namespace lumivar {

RewindLocks fileRewindLocks(std::shared_ptr<FileTools> files);

}  // namespace lumivar
