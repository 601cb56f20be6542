#pragma once
// The process-wide lock under which some tool actions run one at a time (the
// computer tool's input and capture), and the wrapper that takes it.

#include "base/fifo_lock.h"
#include "engine/plan.h"

namespace lumivar {

// The process-wide lock under which serialized runs take turns.
FIFOLock& serialLock();

using RunFunction = decltype(ActionPlan::Run);

// run wrapped so that it first takes serialLock with the job's context
// (raising Cancelled when the context ends before the lock is granted) and
// releases it on every exit.
RunFunction serialized(RunFunction run);

}  // namespace lumivar
