/*
 * Joins the store, downloads, marketplaces, installer and server closing into one object, and
 * itself carries out enabling, disabling and removing. Such a change loads the registry, edits it
 * and saves it under the store's lock; deleting the folder and closing the plugin's servers follow
 * once the lock is released.
 */
#include "plugins/plugin_manager.h"

#include <unistd.h>

#include <optional>

#include "base/path_text.h"
#include "plugins/descriptions.h"
#include "plugins/plugin_folders.h"

namespace lumivar {

// Members are initialised in the order the header declares them. The marketplaces and the
// installer keep using the store and the fetcher, so those must stay declared first.
PluginManager::PluginManager(Options options)
    : store_(std::make_shared<const PluginStore>(std::move(options.dataDir))),
      fetcher_(std::move(options.client), std::move(options.github)),
      servers_(std::move(options.mcp)),
      marketplaces_(*store_, fetcher_),
      installer_(*store_, fetcher_, servers_) {}

PluginManager::~PluginManager() = default;

std::vector<configSource> PluginManager::EnabledSources() const {
  std::vector<configSource> out;
  // An enabled entry whose id does not split is skipped, since no source folder can be derived
  // from it.
  for (const installedPlugin& p : Installed())
    if (p.enabled && splitPluginId(p.id)) out.push_back(installedSource(*store_, p.id));
  return out;
}

Result PluginManager::listPlugins(const ContextPtr& ctx) const {
  json::Array list;
  for (const installedPlugin& p : Installed()) list.push_back(describePlugin(ctx, *store_, p));
  return json::Value::record({{"ok", true}, {"plugins", std::move(list)}});
}

Result PluginManager::change(const std::string& action, const std::string& id) {
  std::optional<installedPlugin> changed;
  std::optional<std::string> removed;  // the folder, moved aside
  const std::string folder = store_->pluginFolder(id);
  store_->locked([&](const PluginStore::Registry& registry) {
    pluginsFile f = registry.load();
    auto found = f.plugins.end();
    for (auto it = f.plugins.begin(); it != f.plugins.end(); ++it)
      if (it->id == id) found = it;
    if (found == f.plugins.end()) throw ToolError("not_found", "没有安装插件 " + id + "。");
    if (action == "remove") {
      // Aside first, recorded second, deleted last: a crash in between
      // leaves a folder that recovery puts back or deletes as the registry
      // says (plugin_folders.h).
      if (::access(folder.c_str(), F_OK) == 0) {
        // A plugin whose folder is already missing skips this step and only loses its registry
        // entry.
        auto aside = moveAside(folder);
        if (!aside.ok()) throw ToolError("io_error", "无法删除插件：" + aside.error().text());
        removed = std::move(*aside);
      }
      f.plugins.erase(found);
    } else {
      // Any action other than "remove" and "enable" ends up disabling the plugin.
      found->enabled = action == "enable";
      // Copied, because f is gone when the answer is built after the lock.
      changed = *found;
    }
    try {
      registry.save(f);
    } catch (const ToolError&) {
      // The registry on disk still lists the plugin, so its folder gets its old name back before
      // the error goes on to the caller.
      if (removed) ::rename(removed->c_str(), folder.c_str());
      throw;
    }
  });
  if (removed) {
    removeTree(*removed);
    // Only an emptied marketplace folder goes; rmdir refuses any other.
    ::rmdir(parentDir(folder).c_str());
  }
  // Reached only after a successful save; a failed change leaves the plugin's connections alone.
  servers_.closeLater(id);
  json::Record r{{"ok", true}};
  if (changed) r.emplace_back("plugin", pluginJSON(*changed));
  return json::Value::record(std::move(r));
}

FolderRecovery PluginManager::recoverFolders() {
  FolderRecovery done;
  store_->locked([&](const PluginStore::Registry& registry) {
    done = recoverPluginFolders(*store_, registry);
  });
  return done;
}

}  // namespace lumivar
