/*
 * Adapts the file tools' path keys and locks to the two functions a rewind needs.
 */
#include "files/rewind_locks.h"

namespace lumivar {

RewindLocks fileRewindLocks(std::shared_ptr<FileTools> files) {
  return {[](std::string_view path) { return pathKey(path); },
          [files](const ContextPtr& ctx, const std::vector<std::string>& paths) {
            // Shared, so that copies of the returned function release the same locks.
            auto held = std::make_shared<PathLocks::Held>(files->locks().LockAll(ctx, paths));
            return std::function<void()>([held] { held->release(); });
          }};
}

}  // namespace lumivar
