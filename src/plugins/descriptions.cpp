/*
 * Builds the configuration source of an installed plugin from two manifest files in its folder,
 * and counts what discovery finds there. describePlugin calls contentCounts, which scans the
 * result of installedSource, and appends the counts to the registry fields. A manifest that can't
 * be read adds nothing and raises no error.
 */
#include "plugins/descriptions.h"

#include "base/errors.h"
#include "base/json_file.h"
#include "base/path_text.h"
#include "config/discovery.h"

namespace lumivar {

namespace {

constexpr int64_t kManifestLimit = 4 << 20;

const char* const kManifestKeys[] = {"skills", "agents", "commands", "hooks", "mcpServers"};

// Works key by key and takes each value whole, without merging lists. Other members of the file
// are ignored.
void copyManifestKeys(const std::string& path, json::Value& manifest) {
  auto file = readJSONFile(path, kManifestLimit);
  if (!file.ok()) return;
  for (const char* key : kManifestKeys) {
    if (const json::Value* v = file->find(key)) manifest.set(key, *v);
  }
}

}  // namespace

configSource installedSource(const PluginStore& store, const std::string& id) {
  const std::string folder = store.pluginFolder(id);
  json::Value manifest = json::Value::object();
  copyManifestKeys(joinPath(folder, ".lumivar-entry.json"), manifest);
  // Read second, so that the plugin's own value is the one set last for a key that both files
  // have.
  copyManifestKeys(joinPath(folder, ".korvel-plugin/plugin.json"), manifest);
  return pluginSource(id, folder, std::move(manifest));
}

json::Value contentCounts(const ContextPtr& ctx, const PluginStore& store, const std::string& id) {
  // Starts out empty, so an id that fails splitPluginId skips the scan and yields zeros.
  discovery d = newDiscovery(ctx, 0);
  // A damaged registry's id could point outside the plugins folder.
  if (splitPluginId(id)) d.scanSource(true, true, true, installedSource(store, id));
  // A scan that stopped early counted only part of the plugin.
  if (ctx->done()) throw Cancelled();
  size_t hooks = 0;
  // Counts single hooks, not events or groups: one event with groups of 2 and 1 hooks adds 3.
  for (const auto& [event, groups] : d.hooks)
    for (const hookGroup& g : groups) hooks += g.Hooks.size();
  return json::Value::record({{"skills", d.skills.size()},
                              {"agents", d.agents.size()},
                              {"commands", d.commands.size()},
                              {"hooks", hooks},
                              {"mcp_servers", d.servers.size()}});
}

json::Value describePlugin(const ContextPtr& ctx, const PluginStore& store,
                           const installedPlugin& plugin) {
  json::Value c = contentCounts(ctx, store, plugin.id);
  json::Record r{{"id", plugin.id},
                 {"name", plugin.name},
                 {"version", plugin.version},
                 {"enabled", plugin.enabled},
                 {"installed", plugin.installed}};
  for (const auto& [key, value] : *c.asRecord()) r.emplace_back(key, value);
  return json::Value::record(std::move(r));
}

}  // namespace lumivar
