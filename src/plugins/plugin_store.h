#pragma once
// Where the plugins live: the registry file DATA/plugins.json and the plugin
// folders under DATA/korvel/plugins, and the lock that serialises every
// change to them (and to the helper's own MCP server file, which sits beside
// them).
//
// Thread safety: every operation may be called from any thread. Each
// read-modify-write of the registry runs under the lock; nothing that waits
// for the network runs under it. Without a data directory nothing is
// installed and saving raises ToolError unsupported.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "plugins/registry.h"

namespace lumivar {

class PluginStore {
 public:
  explicit PluginStore(std::string dataDir) : dataDir_(std::move(dataDir)) {}
  PluginStore(const PluginStore&) = delete;
  PluginStore& operator=(const PluginStore&) = delete;

  const std::string& dataDir() const { return dataDir_; }  // empty: no plugins
  std::string filePath() const;                            // DATA/plugins.json
  std::string pluginsRoot() const;                         // DATA/korvel/plugins
  std::string pluginFolder(const std::string& id) const;

  // The registry as it is now; an unreadable file reads as empty.
  pluginsFile read() const;
  std::vector<installedPlugin> installed() const { return read().plugins; }

  // The registry file while the lock is held: only work given to locked()
  // gets one, so every load and save happens under the lock.
  class Registry {
   public:
    pluginsFile load() const;
    // The registry when the file says what is installed: it decodes, or it
    // is missing (nothing is). nullopt when it exists but cannot be used.
    std::optional<pluginsFile> loadRecorded() const;
    void save(const pluginsFile& file) const;  // raises ToolError

   private:
    friend class PluginStore;
    explicit Registry(const PluginStore& store) : store_(store) {}
    const PluginStore& store_;
  };

  // Runs work under the lock, which also covers the plugin folders and the
  // other files beside the registry.
  void locked(const std::function<void(const Registry& registry)>& work) const;

  // Runs change on the registry under the lock and saves it when change
  // returns true. change may raise to leave the file as it was.
  void update(const std::function<bool(pluginsFile& file)>& change) const;

 private:
  const std::string dataDir_;
  // Guards files on disk, not fields: the Registry handed to the work is the
  // sign that it is held.
  mutable Mutex mu_;
};

}  // namespace lumivar
