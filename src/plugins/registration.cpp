/*
 * Registers two agent tools whose handlers plan each job and share one plugin store.
 */
#include "plugins/registration.h"

#include "plugins/managed_servers.h"
#include "plugins/plugins_tool.h"

namespace lumivar {

void registerPluginTools(Agent& agent, PluginDeps deps) {
  // Copied, not moved, because deps.plugins is needed again below for the store.
  agent.registerTool("device_plugins",
                     [plugins = deps.plugins](const JobPtr& j) { return planPlugins(plugins, j); });
  auto servers = std::make_shared<const ManagedServers>(ManagedServers{
      deps.plugins->store(), std::move(deps.discoverServers), std::move(deps.forget)});
  agent.registerTool("device_mcp_servers",
                     [servers](const JobPtr& j) { return planMCPServers(servers, j); });
}

}  // namespace lumivar
