#include "plugins/plugin_manager.h"

#include <unistd.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/json_file.h"
#include "base/path_text.h"
#include "config/discovery.h"

namespace lumivar {

namespace {

constexpr int64_t kManifestLimit = 4 << 20;

const char* const kManifestKeys[] = {"skills", "agents", "commands", "hooks", "mcpServers"};

void copyManifestKeys(const std::string& path, json::Value& manifest) {
  auto file = readJSONFile(path, kManifestLimit);
  if (!file.ok()) return;
  for (const char* key : kManifestKeys) {
    if (const json::Value* v = file->find(key)) manifest.set(key, *v);
  }
}

std::shared_ptr<HttpTransport> downloadClient() {
  HttpClient::Options o;
  o.limit = kDownloadLimit;
  o.followRedirects = true;
  return std::make_shared<HttpClient>(o);
}

}  // namespace

PluginManager::PluginManager(Options options)
    : dataDir_(std::move(options.dataDir)),
      client_(options.client ? std::move(options.client) : downloadClient()),
      mcp_(std::move(options.mcp)),
      github_(std::move(options.github)) {}

PluginManager::~PluginManager() = default;

std::string PluginManager::filePath() const { return joinPath(dataDir_, "plugins.json"); }

std::string PluginManager::pluginsRoot() const { return joinPath(dataDir_, "korvel/plugins"); }

std::string PluginManager::pluginFolder(const std::string& id) const {
  return joinPath(pluginsRoot(), id);
}

pluginsFile PluginManager::loadLocked() const {
  pluginsFile f;
  if (dataDir_.empty()) return f;
  auto file = readJSONFile(filePath(), int64_t{16} << 20);
  if (!file.ok()) return f;
  if (std::optional<pluginsFile> parsed = parsePluginsFile(*file)) f = std::move(*parsed);
  f.version = 1;
  return f;
}

void PluginManager::saveLocked(const pluginsFile& file) const {
  if (dataDir_.empty()) throw ToolError("unsupported", "这个助手没有数据文件夹。");
  if (auto w = writeFileAtomic(filePath(), encodePluginsFile(file), 0600); !w.ok())
    throw ToolError("io_error", "无法保存 plugins.json：" + w.error().text());
}

std::vector<installedPlugin> PluginManager::Installed() const {
  if (dataDir_.empty()) return {};
  auto held = lock();
  return loadLocked().plugins;
}

std::vector<configSource> PluginManager::EnabledSources() const {
  std::vector<configSource> out;
  for (const installedPlugin& p : Installed())
    if (p.enabled && splitPluginId(p.id)) out.push_back(source(p.id));
  return out;
}

configSource PluginManager::source(const std::string& id) const {
  const std::string folder = pluginFolder(id);
  json::Value manifest = json::Value::object();
  copyManifestKeys(joinPath(folder, ".lumivar-entry.json"), manifest);
  copyManifestKeys(joinPath(folder, ".korvel-plugin/plugin.json"), manifest);
  return pluginSource(id, folder, std::move(manifest));
}

json::Value PluginManager::counts(const std::string& id) const {
  discovery d = newDiscovery(background(), 0);
  // A damaged registry's id could point outside the plugins folder.
  if (splitPluginId(id)) d.scanSource(true, true, true, source(id));
  size_t hooks = 0;
  for (const auto& [event, groups] : d.hooks)
    for (const hookGroup& g : groups) hooks += g.Hooks.size();
  return json::Value::record({{"skills", d.skills.size()},
                              {"agents", d.agents.size()},
                              {"commands", d.commands.size()},
                              {"hooks", hooks},
                              {"mcp_servers", d.servers.size()}});
}

json::Value PluginManager::describe(const installedPlugin& plugin) const {
  json::Value c = counts(plugin.id);
  json::Record r{{"id", plugin.id},
                 {"name", plugin.name},
                 {"version", plugin.version},
                 {"enabled", plugin.enabled},
                 {"installed", plugin.installed}};
  for (const auto& [key, value] : *c.asRecord()) r.emplace_back(key, value);
  return json::Value::record(std::move(r));
}

Result PluginManager::listPlugins() const {
  json::Array list;
  for (const installedPlugin& p : Installed()) list.push_back(describe(p));
  return json::Value::record({{"ok", true}, {"plugins", std::move(list)}});
}

Result PluginManager::change(const std::string& action, const std::string& id) {
  std::optional<installedPlugin> changed;
  {
    auto held = lock();
    pluginsFile f = loadLocked();
    auto found = f.plugins.end();
    for (auto it = f.plugins.begin(); it != f.plugins.end(); ++it)
      if (it->id == id) found = it;
    if (found == f.plugins.end()) throw ToolError("not_found", "没有安装插件 " + id + "。");
    if (action == "remove") {
      std::error_code ec;
      std::filesystem::remove_all(pluginFolder(id), ec);
      if (ec) throw ToolError("io_error", "无法删除插件：" + ec.message());
      // Only an emptied marketplace folder goes; rmdir refuses any other.
      ::rmdir(parentDir(pluginFolder(id)).c_str());
      f.plugins.erase(found);
    } else {
      found->enabled = action == "enable";
      changed = *found;
    }
    saveLocked(f);
  }
  tasks_.spawn([this, id] { closePluginServers(id); });
  json::Record r{{"ok", true}};
  if (changed) r.emplace_back("plugin", pluginJSON(*changed));
  return json::Value::record(std::move(r));
}

void PluginManager::closePluginServers(const std::string& id) const {
  if (!mcp_.pooled || !mcp_.forget) return;
  const std::string marker = "\"source\":\"plugin:" + id + "\"";
  std::vector<std::string> names;
  for (const auto& [name, fingerprint] : mcp_.pooled())
    if (fingerprint.find(marker) != std::string::npos) names.push_back(name);
  for (const std::string& name : names) mcp_.forget(name);
}

}  // namespace lumivar
