/*
 * Finds a plugin's pooled MCP connections by searching their fingerprints, then has them
 * forgotten.
 */
#include "plugins/plugin_servers.h"

namespace lumivar {

void PluginServers::close(const std::string& id) const {
  if (!mcp_.pooled || !mcp_.forget) return;
  // The closing quote ends the id, so m/alpha does not match m/alphabet.
  const std::string marker = "\"source\":\"plugin:" + id + "\"";
  std::vector<std::string> names;
  for (const auto& [name, fingerprint] : mcp_.pooled())
    if (fingerprint.find(marker) != std::string::npos) names.push_back(name);
  for (const std::string& name : names) mcp_.forget(name);
}

void PluginServers::closeLater(const std::string& id) {
  tasks_.spawn([this, id] { close(id); });
}

}  // namespace lumivar
