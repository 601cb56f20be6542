#pragma once
// The plugin manager: the registry file DATA/plugins.json, the plugin
// folders under DATA/korvel/plugins, the marketplaces, downloads from GitHub
// and installation. Enabled plugins are configuration sources for discovery
// (PluginSources).
//
// Thread safety: every public operation may be called from any thread. `mu`
// serialises each read-modify-write of the registry, every change to the
// plugin folders and every change of the managed MCP server file (lock()).
// Downloads and extraction run without it.
//
// Waiting: downloads are bound to the caller's context and to the client's
// overall limit (5 min); a cancelled context raises Cancelled. Closing a
// plugin's MCP connections after enable, disable and remove runs on a
// background task that the destructor joins.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/tasks.h"
#include "config/config_sources.h"
#include "engine/http_client.h"
#include "engine/tool.h"
#include "plugins/catalog.h"
#include "plugins/github_hosts.h"
#include "plugins/registry.h"

namespace lumivar {

inline constexpr const char* kBuiltinMarketplace = "korvel-plugins-official";
inline constexpr const char* kBuiltinRepo = "veldmarch/korvel-plugins-official";
inline constexpr int64_t kCatalogLimit = 16777216;
inline constexpr int64_t kArchiveLimit = 52428800;
inline constexpr auto kDownloadLimit = std::chrono::minutes(5);

// What the plugins reach of the MCP manager, set by the app. Either may be
// empty (then nothing is closed).
struct MCPLink {
  // Name and fingerprint of every pooled connection, read under the
  // manager's lock.
  std::function<std::vector<std::pair<std::string, std::string>>()> pooled{};
  // Closes a server's connection and drops its hints.
  std::function<void(const std::string& server)> forget{};
};

// Why a fetch failed: the transport's text, "HTTP 404" or the size message.
struct FetchError {
  std::string text;
};

class PluginManager : public PluginSources {
 public:
  struct Options {
    std::string dataDir{};  // empty: no plugins
    // Downloads; an HttpClient with a 5-minute limit that follows redirects
    // when null.
    std::shared_ptr<HttpTransport> client{};
    MCPLink mcp{};
    GitHubHosts github{};
  };

  explicit PluginManager(Options options);
  ~PluginManager() override;
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  const std::string& dataDir() const { return dataDir_; }
  std::string filePath() const;     // DATA/plugins.json
  std::string pluginsRoot() const;  // DATA/korvel/plugins
  std::string pluginFolder(const std::string& id) const;
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }

  // The caller holds lock().
  pluginsFile loadLocked() const;
  void saveLocked(const pluginsFile& file) const;  // raises ToolError

  std::vector<installedPlugin> Installed() const;
  std::vector<configSource> EnabledSources() const override;
  configSource source(const std::string& id) const;
  json::Value counts(const std::string& id) const;
  json::Value describe(const installedPlugin& plugin) const;

  // "list": every installed plugin's description.
  Result listPlugins() const;
  // "enable", "disable", "remove".
  Result change(const std::string& action, const std::string& id);
  // Forgets the pooled MCP connections whose definition came from this plugin.
  void closePluginServers(const std::string& id) const;

  // Marketplaces (marketplace.cpp).
  std::vector<marketplaceRef> marketplaces() const;
  marketplaceRef findMarketplace(const std::string& name) const;
  // The body of a 200 answer, or the failure text.
  Expected<std::string, FetchError> get(const ContextPtr& ctx, const std::string& url,
                                        int64_t maxBytes) const;
  std::string download(const ContextPtr& ctx, const std::string& repo,
                       const std::string& ref) const;
  marketplaceCatalog catalog(const ContextPtr& ctx, const std::string& name,
                             const std::string& repo, const std::string& ref) const;
  Result catalogResult(const ContextPtr& ctx, const std::string& name) const;
  Result addMarketplace(const ContextPtr& ctx, const std::string& repo, const std::string& ref);
  Result removeMarketplace(const std::string& name);

  // Installation (install.cpp).
  Result install(const ContextPtr& ctx, const std::string& plugin, const std::string& market,
                 const std::string& repo, const std::string& ref);

 private:
  const std::string dataDir_;
  mutable std::mutex mu_;
  std::shared_ptr<HttpTransport> client_;
  const MCPLink mcp_;
  const GitHubHosts github_;
  TaskGroup tasks_;
};

}  // namespace lumivar
