/*
 * Wires a single shared RewindTool into the agent, which calls it to plan each rewind job.
 */
#include "checkpoints/registration.h"

#include "checkpoints/rewind.h"

namespace lumivar {

void registerCheckpointTools(Agent& agent, std::shared_ptr<Checkpoints> store,
                             std::shared_ptr<PathLocks> locks) {
  auto rewind = std::make_shared<RewindTool>(std::move(store), std::move(locks));
  // The captured shared_ptr keeps the tool, and through it the store and locks, alive after this
  // function returns.
  agent.registerTool("device_rewind", [rewind](const JobPtr& j) { return rewind->PlanRewind(j); });
}

}  // namespace lumivar
