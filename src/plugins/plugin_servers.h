#pragma once
// Closing the pooled MCP connections whose definition came from a plugin,
// after the plugin was installed, enabled, disabled or removed, so that the
// next use starts from what is on disk now.
//
// Thread safety: any thread. closeLater runs on a background task that the
// destructor joins.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/tasks.h"

namespace lumivar {

// What the plugins reach of the MCP manager, set by the app. Either may be
// empty (then nothing is closed).
struct MCPLink {
  // Name and fingerprint of every pooled connection, read under the
  // manager's lock.
  std::function<std::vector<std::pair<std::string, std::string>>()> pooled{};
  // Closes a server's connection and drops its hints.
  std::function<void(const std::string& server)> forget{};
};

class PluginServers {
 public:
  explicit PluginServers(MCPLink mcp) : mcp_(std::move(mcp)) {}
  PluginServers(const PluginServers&) = delete;
  PluginServers& operator=(const PluginServers&) = delete;

  // Forgets the pooled connections of the plugin's servers.
  void close(const std::string& id) const;
  // The same on a background task.
  void closeLater(const std::string& id);

 private:
  const MCPLink mcp_;
  TaskGroup tasks_;  // last: joined before the link goes
};

}  // namespace lumivar
