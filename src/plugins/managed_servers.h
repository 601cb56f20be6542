#pragma once
// "device_mcp_servers": every MCP server the Mac knows, and adding and
// removing servers in the helper's own server file DATA/korvel/mcp.json,
// which discovery reads as the "lumivar" source. Changes are checked in full
// at planning, written under the plugin store's lock, and each one makes
// the MCP manager forget the server (after the lock is released), so its next
// use starts from the new definition.
//
// The deps must outlive the plans. Nothing here waits except discovery,
// which is bound to the job's context.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/mcp_server.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "plugins/plugin_store.h"

namespace lumivar {

struct ManagedServers {
  std::shared_ptr<const PluginStore> store;  // its lock guards the file; its dataDir locates it
  // Every server definition over all sources with plugins.
  std::function<std::vector<MCPServer>(const ContextPtr&)> discover;
  // MCPManager::Forget; may be empty.
  std::function<void(const std::string& server)> forget;
};

// The configuration as it is stored; raises ToolError invalid_arguments.
json::Value validServerConfig(const std::optional<json::Value>& config);

// DATA/korvel/mcp.json; "" without a data directory.
std::string managedMCPPath(const std::string& dataDir);

// Applies change to the file's "mcpServers" object under the lock and writes
// the file; returns what change returned. Raises ToolError.
bool updateManagedMCP(const ManagedServers& deps,
                      const std::function<bool(json::Object& servers)>& change);

ActionPlan planMCPServers(const std::shared_ptr<const ManagedServers>& deps, const JobPtr& job);

}  // namespace lumivar
