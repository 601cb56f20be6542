#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/atomic_file.h"
#include "base/fs_util.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "plugins/descriptions.h"
#include "plugins/extract.h"
#include "plugins/installer.h"
#include "plugins/plugin_folders.h"

namespace lumivar {

namespace {

// A missing member and one that is not a string both give "", so callers need a single emptiness
// test.
std::string textMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->isString() ? *v->asString() : std::string();
}

// A non-empty version in the plugin's own manifest wins over the catalog entry's; a manifest that
// cannot be read is passed over. With neither, the ref stands in: a 40-character ref is cut to its
// first 7, a branch such as main is used whole, and HEAD leaves the version empty.
std::string pluginVersion(const json::Value& entry, const std::string& folder,
                          const std::string& ref) {
  std::string version = textMember(entry, "version");
  if (auto manifest = readJSONFile(joinPath(folder, ".korvel-plugin/plugin.json"), 4 << 20);
      manifest.ok()) {
    if (std::string v = textMember(*manifest, "version"); !v.empty()) version = v;
  }
  if (version.empty() && ref != "HEAD") version = ref.size() == 40 ? ref.substr(0, 7) : ref;
  return version;
}

}  // namespace

Result Installer::install(const ContextPtr& ctx, const std::string& plugin,
                          const std::string& market, const std::string& repo,
                          const std::string& ref) {
  if (store_.dataDir().empty()) throw ToolError("unsupported", "这个助手没有数据文件夹。");
  const marketplaceCatalog cat = fetcher_.catalog(ctx, repo, ref);
  const json::Value* entry = nullptr;
  for (const json::Value& e : cat.plugins)
    if (e.isObject() && textMember(e, "name") == plugin) entry = &e;
  if (!entry) throw ToolError("not_found", "插件市场 " + market + " 里没有插件 " + plugin + "。");
  const pluginOrigin origin = originOf(repo, ref, cat, *entry);
  const std::string archive = fetcher_.archive(ctx, origin.repo, origin.ref);
  if (ctx->done()) throw Cancelled();

  const std::string marketDir = joinPath(store_.pluginsRoot(), market);
  if (auto made = mkdirAll(marketDir, 0700); !made.ok())
    throw ToolError("io_error", "无法创建插件文件夹：" + made.error().text());
  auto temp = [&] {
    auto made = TempDir::create(marketDir, ".install-");
    // The marketplace folder goes when its last plugin does, which may
    // happen in between: make it once more.
    if (!made.ok() && made.error().code == ENOENT && mkdirAll(marketDir, 0700).ok())
      return TempDir::create(marketDir, ".install-");
    return made;
  }();
  if (!temp.ok()) throw ToolError("io_error", "无法创建插件文件夹：" + temp.error().text());
  const std::string staging = temp->path();

  if (extractFolder(archive, origin.folder, staging) == 0)
    throw ToolError("not_found", "下载的仓库里没有插件文件夹 " + echoText(origin.folder) + "。");
  if (auto w = writeFileAtomic(joinPath(staging, ".lumivar-entry.json"),
                               json::marshalIndent(*entry, " "), 0600);
      !w.ok())
    throw ToolError("io_error", w.error().text());
  const std::string version = pluginVersion(*entry, staging, origin.ref);

  const std::string id = market + "/" + plugin;
  const std::string target = store_.pluginFolder(id);
  json::Value described;
  std::optional<std::string> replaced;  // the old folder, moved aside
  store_.locked([&](const PluginStore::Registry& registry) {
    // The old folder goes aside whole and the new one comes in whole, so
    // that a crash at any point leaves one complete copy that recovery can
    // match with the registry (plugin_folders.h).
    if (::access(target.c_str(), F_OK) == 0) {
      auto aside = moveAside(target);
      if (!aside.ok()) throw ToolError("io_error", "无法安装插件：" + aside.error().text());
      replaced = std::move(*aside);
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      const SysError failed("rename", staging, errno);
      if (replaced && ::rename(replaced->c_str(), target.c_str()) == 0) replaced.reset();
      throw ToolError("io_error", "无法安装插件：" + failed.text());
    }

    pluginsFile f = registry.load();
    const installedPlugin added{id, plugin, version, true,
                                utcStamp(std::chrono::system_clock::now())};
    // One entry per id, whatever a damaged file held before.
    std::erase_if(f.plugins, [&](const installedPlugin& p) { return p.id == id; });
    f.plugins.push_back(added);
    std::stable_sort(
        f.plugins.begin(), f.plugins.end(),
        [](const installedPlugin& a, const installedPlugin& b) { return a.id < b.id; });
    try {
      registry.save(f);
    } catch (const ToolError&) {
      // Unrecorded, the new copy goes and the old one comes back.
      if (auto fresh = moveAside(target); fresh.ok()) {
        removeTree(*fresh);
        if (replaced && ::rename(replaced->c_str(), target.c_str()) == 0) replaced.reset();
      }
      throw;
    }
    servers_.close(id);
    logf("plugin installed: %s %s", id, echoText(version));
    // The plugin is in place: its description is not cut short by the job.
    described = describePlugin(background(), store_, added);
  });
  if (replaced) {
    discards_.spawn([aside = *replaced, marketDir] {
      removeTree(aside);
      // The last plugin of the marketplace may have been removed meanwhile.
      ::rmdir(marketDir.c_str());
    });
  }
  return json::Value::record({{"ok", true}, {"plugin", std::move(described)}});
}

}  // namespace lumivar
