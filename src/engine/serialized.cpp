#include "engine/serialized.h"

namespace lumivar {

FIFOLock& serialLock() {
  static FIFOLock lock;
  return lock;
}

RunFunction serialized(RunFunction run) {
  return [run = std::move(run)](const ContextPtr& ctx) -> Result {
    const FIFOLockGuard held(serialLock(), ctx);
    if (!held.owns()) throw Cancelled();
    return run(ctx);
  };
}

}  // namespace lumivar
