#pragma once
// The plugin family's operations, over its pieces: the store (registry file
// and plugin folders, plugin_store.h), the marketplaces (marketplace.h), the
// downloads (fetch.h), installation (installer.h), descriptions
// (descriptions.h) and the closing of plugins' MCP servers
// (plugin_servers.h). Enabled plugins are configuration sources for
// discovery (PluginSources).
//
// Thread safety: every public operation may be called from any thread; the
// store's lock serialises each change, downloads and extraction run without
// it. Waiting: downloads are bound to the caller's context and to the
// client's overall limit (5 min); a cancelled context raises Cancelled.
// Closing a plugin's MCP connections after enable, disable and remove runs
// on a background task that the destructor joins.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config_sources.h"
#include "engine/http_client.h"
#include "engine/tool.h"
#include "plugins/fetch.h"
#include "plugins/github_hosts.h"
#include "plugins/installer.h"
#include "plugins/marketplace.h"
#include "plugins/plugin_folders.h"
#include "plugins/plugin_servers.h"
#include "plugins/plugin_store.h"
#include "plugins/registry.h"

namespace lumivar {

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

  // The registry and folders, shared with the helper's own server file.
  const std::shared_ptr<const PluginStore>& store() const { return store_; }
  const GitHubFetcher& fetcher() const { return fetcher_; }

  std::vector<installedPlugin> Installed() const { return store_->installed(); }
  std::vector<configSource> EnabledSources() const override;

  // "list": every installed plugin's description; raises Cancelled when ctx
  // ends first.
  Result listPlugins(const ContextPtr& ctx) const;
  // "enable", "disable", "remove".
  Result change(const std::string& action, const std::string& id);
  // Makes the plugin folders agree with the registry after a crash
  // (plugin_folders.h). Call at start, before any installation begins.
  FolderRecovery recoverFolders();

  std::vector<marketplaceRef> marketplaces() const { return marketplaces_.list(); }
  marketplaceRef findMarketplace(const std::string& name) const { return marketplaces_.find(name); }
  Result catalogResult(const ContextPtr& ctx, const std::string& name) const {
    return marketplaces_.catalogResult(ctx, name);
  }
  Result addMarketplace(const ContextPtr& ctx, const std::string& repo, const std::string& ref) {
    return marketplaces_.add(ctx, repo, ref);
  }
  Result removeMarketplace(const std::string& name) { return marketplaces_.remove(name); }

  Result install(const ContextPtr& ctx, const std::string& plugin, const std::string& market,
                 const std::string& repo, const std::string& ref) {
    return installer_.install(ctx, plugin, market, repo, ref);
  }
  // Waits for the deletion of replaced plugin copies (installer.h).
  bool waitDiscarded(Clock::time_point deadline) { return installer_.waitDiscarded(deadline); }

 private:
  const std::shared_ptr<const PluginStore> store_;
  const GitHubFetcher fetcher_;
  PluginServers servers_;  // joins its tasks before the pieces above go
  const Marketplaces marketplaces_;
  Installer installer_;
};

}  // namespace lumivar
