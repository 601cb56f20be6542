/*
 * Makes wrapped runs take turns on one function-local static lock.
 */
#include "engine/serialized.h"

namespace lumivar {

FIFOLock& serialLock() {
  static FIFOLock lock;
  return lock;
}

RunFunction serialized(RunFunction run) {
  return [run = std::move(run)](const ContextPtr& ctx) -> Result {
    if (!serialLock().Lock(ctx)) throw Cancelled();
    struct Release {
      // Constructed only after Lock succeeds, so a cancelled wait never unlocks.
      ~Release() { serialLock().Unlock(); }
    } release;
    return run(ctx);
  };
}

}  // namespace lumivar
