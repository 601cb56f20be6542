#include "plugins/plugin_manager.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/path_text.h"
#include "plugins/descriptions.h"

namespace lumivar {

PluginManager::PluginManager(Options options)
    : store_(std::make_shared<const PluginStore>(std::move(options.dataDir))),
      fetcher_(std::move(options.client), std::move(options.github)),
      servers_(std::move(options.mcp)),
      marketplaces_(*store_, fetcher_),
      installer_(*store_, fetcher_, servers_) {}

PluginManager::~PluginManager() = default;

std::vector<configSource> PluginManager::EnabledSources() const {
  std::vector<configSource> out;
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
  store_->update([&](pluginsFile& f) {
    auto found = f.plugins.end();
    for (auto it = f.plugins.begin(); it != f.plugins.end(); ++it)
      if (it->id == id) found = it;
    if (found == f.plugins.end()) throw ToolError("not_found", "没有安装插件 " + id + "。");
    if (action == "remove") {
      const std::string folder = store_->pluginFolder(id);
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (ec) throw ToolError("io_error", "无法删除插件：" + ec.message());
      // Only an emptied marketplace folder goes; rmdir refuses any other.
      ::rmdir(parentDir(folder).c_str());
      f.plugins.erase(found);
    } else {
      found->enabled = action == "enable";
      changed = *found;
    }
    return true;
  });
  servers_.closeLater(id);
  json::Record r{{"ok", true}};
  if (changed) r.emplace_back("plugin", pluginJSON(*changed));
  return json::Value::record(std::move(r));
}

}  // namespace lumivar
