#pragma once
// Installing a plugin: the marketplace's catalog entry, where the plugin
// comes from, the download, extraction into a temporary folder beside the
// plugin's place, then, under the store's lock, the swap of the folder, the
// registry entry and the closing of the plugin's pooled MCP servers.
//
// Thread safety: any thread; two installations of one plugin end with one
// folder and one entry. Downloads are bound to the caller's context. The old
// copy of a reinstalled plugin, moved aside, is deleted on a background task
// (on a disk, deleting thousands of files takes longer than writing them);
// the destructor joins those tasks, and what a crash leaves of them goes at
// the next start.

#include <string>

#include "base/context.h"
#include "base/tasks.h"
#include "engine/tool.h"
#include "plugins/fetch.h"
#include "plugins/plugin_servers.h"
#include "plugins/plugin_store.h"

namespace lumivar {

class Installer {
 public:
  // All three must outlive this.
  Installer(const PluginStore& store, const GitHubFetcher& fetcher, const PluginServers& servers)
      : store_(store), fetcher_(fetcher), servers_(servers) {}

  // The plugin of the marketplace market (repo at ref); raises ToolError.
  Result install(const ContextPtr& ctx, const std::string& plugin, const std::string& market,
                 const std::string& repo, const std::string& ref);
  // Waits until the old copies moved aside so far are deleted or the
  // deadline passes; true when they are.
  bool waitDiscarded(Clock::time_point deadline) { return discards_.waitAll(deadline); }

 private:
  const PluginStore& store_;
  const GitHubFetcher& fetcher_;
  const PluginServers& servers_;
  TaskGroup discards_;  // last: joined before anything else goes
};

}  // namespace lumivar
