#pragma once
// Registers the plugin family with the agent: "device_plugins" and
// "device_mcp_servers" (the managed server file shares the plugin store's
// lock).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/mcp_server.h"
#include "engine/agent.h"
#include "plugins/plugin_manager.h"

namespace lumivar {

struct PluginDeps {
  std::shared_ptr<PluginManager> plugins;
  // Every MCP server definition over all sources with plugins.
  std::function<std::vector<MCPServer>(const ContextPtr&)> discoverServers;
  // MCPManager::Forget; empty until the MCP manager is wired.
  std::function<void(const std::string& server)> forget;
};

void registerPluginTools(Agent& agent, PluginDeps deps);

}  // namespace lumivar
