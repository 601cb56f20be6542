#pragma once
// Registers the MCP bridge with the agent: "device_mcp", and closing every
// connection when the job loop ends.

#include <memory>

#include "engine/agent.h"
#include "mcp/manager.h"
#include "permissions/settings.h"
#include "shell/environment.h"

namespace lumivar {

// Returns the manager, which the app also closes on its own shutdown path
// and gives the opener of http servers.
std::shared_ptr<MCPManager> registerMCPTools(Agent& agent, std::shared_ptr<Settings> settings,
                                             std::shared_ptr<LoginEnvironment> env,
                                             DiscoverServers discover);

}  // namespace lumivar
