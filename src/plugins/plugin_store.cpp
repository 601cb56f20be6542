/*
 * Loads and saves the plugin registry as JSON. read() and update() both go through locked(), which
 * takes the mutex and hands the work a Registry, so a load and the save that follows it form one
 * step for other threads.
 */
#include "plugins/plugin_store.h"

#include <errno.h>

#include "base/atomic_file.h"
#include "base/json_file.h"
#include "base/path_text.h"
#include "engine/tool.h"

namespace lumivar {

std::string PluginStore::filePath() const { return joinPath(dataDir_, "plugins.json"); }

std::string PluginStore::pluginsRoot() const { return joinPath(dataDir_, "korvel/plugins"); }

std::string PluginStore::pluginFolder(const std::string& id) const {
  return joinPath(pluginsRoot(), id);
}

pluginsFile PluginStore::read() const {
  if (dataDir_.empty()) return {};
  pluginsFile f;
  locked([&](const Registry& registry) { f = registry.load(); });
  return f;
}

void PluginStore::locked(const std::function<void(const Registry& registry)>& work) const {
  MutexLock g(mu_);
  work(Registry(*this));
}

void PluginStore::update(const std::function<bool(pluginsFile& file)>& change) const {
  locked([&](const Registry& registry) {
    pluginsFile f = registry.load();
    if (change(f)) registry.save(f);
  });
}

// A missing, unreadable or malformed file gives an empty registry here; loadRecorded() is the one
// that tells these cases apart.
pluginsFile PluginStore::Registry::load() const {
  pluginsFile f;
  if (store_.dataDir_.empty()) return f;
  auto file = readJSONFile(store_.filePath(), int64_t{16} << 20);
  if (!file.ok()) return f;
  if (std::optional<pluginsFile> parsed = parsePluginsFile(*file)) f = std::move(*parsed);
  f.version = 1;
  return f;
}

std::optional<pluginsFile> PluginStore::Registry::loadRecorded() const {
  if (store_.dataDir_.empty()) return pluginsFile{};
  auto file = readJSONFile(store_.filePath(), int64_t{16} << 20);
  if (!file.ok()) {
    const JSONFileError& e = file.error();
    // Only ENOENT proves that nothing was ever recorded. Other read errors give nullopt, so the
    // caller cannot mistake them for an empty registry.
    if (e.kind == JSONFileError::unreadable && e.file.code == ENOENT) return pluginsFile{};
    return std::nullopt;
  }
  return parsePluginsFile(*file);
}

void PluginStore::Registry::save(const pluginsFile& file) const {
  if (store_.dataDir_.empty()) throw ToolError("unsupported", "这个助手没有数据文件夹。");
  // Mode 0600 keeps the file to its owner.
  if (auto w = writeFileAtomic(store_.filePath(), encodePluginsFile(file), 0600); !w.ok())
    throw ToolError("io_error", "无法保存 plugins.json：" + w.error().text());
}

}  // namespace lumivar
