/*
 * Builds the manager and ties it to the agent through two callbacks, a job planner and a shutdown
 * hook, which share its ownership with the returned pointer.
 */
#include "mcp/registration.h"

namespace lumivar {

std::shared_ptr<MCPManager> registerMCPTools(Agent& agent, std::shared_ptr<Settings> settings,
                                             std::shared_ptr<LoginEnvironment> env,
                                             DiscoverServers discover) {
  auto mcp = std::make_shared<MCPManager>(std::move(settings), std::move(env), std::move(discover));
  agent.registerTool("device_mcp", [mcp](const JobPtr& j) { return mcp->Plan(j); });
  agent.onShutdown.push_back([mcp] { mcp->CloseAll(); });
  return mcp;
}

}  // namespace lumivar
