#pragma once
// Registers the checkpoint family with the agent: "device_rewind".

#include <memory>

#include "base/path_locks.h"
#include "checkpoints/checkpoints.h"
#include "engine/agent.h"

namespace lumivar {

// store may be null (no data directory): rewinds then find nothing to undo.
void registerCheckpointTools(Agent& agent, std::shared_ptr<Checkpoints> store,
                             std::shared_ptr<PathLocks> locks);

}  // namespace lumivar
