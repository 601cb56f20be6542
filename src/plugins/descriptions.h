#pragma once
// What an installed plugin is to the rest of the helper: its configuration
// source for discovery (the manifest from the catalog entry, then its own
// plugin.json) and its description for the assistant (the registry entry and
// how many skills, agents, commands, hooks and MCP servers it brings).
//
// Reads the plugin's folder; thread-safe. Counting is bound to ctx and
// raises Cancelled when it ends first.

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "config/config_sources.h"
#include "plugins/plugin_store.h"

namespace lumivar {

configSource installedSource(const PluginStore& store, const std::string& id);

// {"skills", "agents", "commands", "hooks", "mcp_servers"}; all 0 for an id
// that is not a valid marketplace/plugin pair.
json::Value contentCounts(const ContextPtr& ctx, const PluginStore& store, const std::string& id);

// The registry entry followed by its counts.
json::Value describePlugin(const ContextPtr& ctx, const PluginStore& store,
                           const installedPlugin& plugin);

}  // namespace lumivar
