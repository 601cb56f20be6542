#pragma once
// Registers "mac_env" and "mac_system_info" with the agent. Both are plain
// reads that ignore their arguments; the sources live as long as the agent's
// registry holds the planners.

#include "engine/agent.h"
#include "infotools/environment_info.h"

namespace lumivar {

// The plans both tools share (Label aside), for the planners and their tests.
ActionPlan envPlan(EnvironmentSources src, const JobPtr& job);
ActionPlan systemInfoPlan(const JobPtr& job);

void registerInfoTools(Agent& agent, EnvironmentSources src);

}  // namespace lumivar
