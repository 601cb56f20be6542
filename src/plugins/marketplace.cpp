// Marketplaces: the list, catalogs, adding and removing, and the downloads
// from GitHub's raw-content and archive hosts.

#include "base/build_info.h"
#include "base/text.h"
#include "plugins/plugin_manager.h"
#include "plugins/zip_reader.h"

namespace lumivar {

namespace {

constexpr const char* kCatalogPath = ".korvel-plugin/marketplace.json";

}  // namespace

std::vector<marketplaceRef> PluginManager::marketplaces() const {
  std::vector<marketplaceRef> out{{kBuiltinMarketplace, kBuiltinRepo, "main"}};
  pluginsFile f;
  {
    auto held = lock();
    f = loadLocked();
  }
  for (marketplaceRef& m : f.marketplaces)
    if (m.name != kBuiltinMarketplace) out.push_back(std::move(m));
  return out;
}

marketplaceRef PluginManager::findMarketplace(const std::string& name) const {
  for (marketplaceRef& m : marketplaces())
    if (m.name == name) return m;
  throw ToolError("not_found", "没有名为 " + echoText(name) + " 的插件市场。");
}

Expected<std::string, FetchError> PluginManager::get(const ContextPtr& ctx, const std::string& url,
                                                     int64_t maxBytes) const {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", std::string("Lumivar-Helper/") + Version}};
  req.maxBody = static_cast<size_t>(maxBytes) + 1;
  HttpOutcome out = client_->send(ctx, req);
  if (!out.response) return FetchError{out.failure};
  if (out.response->status != 200)
    return FetchError{"HTTP " + std::to_string(out.response->status)};
  if (static_cast<int64_t>(out.response->body.size()) > maxBytes)
    return FetchError{"文件超过 " + std::to_string(maxBytes / 1048576) + " MB"};
  return std::move(out.response->body);
}

std::string PluginManager::download(const ContextPtr& ctx, const std::string& repo,
                                    const std::string& ref) const {
  const std::string url = github_.archive + "/" + repo + "/zip/" + escapeRef(ref);
  auto body = get(ctx, url, kArchiveLimit);
  if (body.ok()) return std::move(*body);
  if (ctx->done()) throw Cancelled();
  throw ToolError("download_failed",
                  "无法下载 " + repo + "（" + ref + "）：" + echoText(body.error().text));
}

marketplaceCatalog PluginManager::catalog(const ContextPtr& ctx, const std::string&,
                                          const std::string& repo, const std::string& ref) const {
  const std::string url = github_.raw + "/" + repo + "/" + escapeRef(ref) + "/" + kCatalogPath;
  auto raw = get(ctx, url, kCatalogLimit);
  std::string bytes;
  if (raw.ok()) {
    bytes = std::move(*raw);
  } else {
    if (ctx->done()) throw Cancelled();
    const std::string archive = download(ctx, repo, ref);
    auto zip = ZipReader::open(archive);
    if (!zip.ok()) throw ToolError("download_failed", "下载的插件市场不是有效的 zip。");
    bool found = false;
    for (int64_t i = 0; i < zip->entries(); ++i) {
      const std::string name = zip->name(i);
      const size_t slash = name.find('/');
      if (slash == std::string::npos || name.compare(slash + 1, std::string::npos, kCatalogPath))
        continue;
      auto content = zip->read(i, kCatalogLimit);
      if (!content.ok()) continue;
      bytes = std::move(*content);
      found = true;
    }
    if (!found)
      throw ToolError(
          "not_found",
          repo + " 不是 Korvel Code 插件市场（没有 .korvel-plugin/marketplace.json）。");
  }
  std::optional<marketplaceCatalog> parsed = parseCatalog(bytes);
  if (!parsed) throw ToolError("invalid_marketplace", "插件市场的 marketplace.json 无法解析。");
  return std::move(*parsed);
}

Result PluginManager::catalogResult(const ContextPtr& ctx, const std::string& name) const {
  const marketplaceRef m = findMarketplace(name);
  const marketplaceCatalog c = catalog(ctx, m.name, m.repo, m.ref);
  return json::Value::record(
      {{"ok", true}, {"marketplace", m.name}, {"plugins", catalogListing(c)}});
}

Result PluginManager::addMarketplace(const ContextPtr& ctx, const std::string& repo,
                                     const std::string& ref) {
  const marketplaceCatalog c = catalog(ctx, "", repo, ref);
  std::string name = c.name;
  if (!validPluginName(name)) {
    name = repo;
    for (char& ch : name)
      if (ch == '/') ch = '-';
  }
  auto held = lock();
  pluginsFile f = loadLocked();
  for (const marketplaceRef& m : f.marketplaces) {
    if (m.name != name) continue;
    if (asciiEqualFold(m.repo, repo))
      return json::Value::record({{"ok", true}, {"marketplace", marketplaceJSON(m)}});
    throw ToolError("exists", "已经有一个名为 " + name + " 的插件市场（" + m.repo + "）。");
  }
  marketplaceRef added{name, repo, ref};
  f.marketplaces.push_back(added);
  saveLocked(f);
  return json::Value::record({{"ok", true}, {"marketplace", marketplaceJSON(added)}});
}

Result PluginManager::removeMarketplace(const std::string& name) {
  if (name == kBuiltinMarketplace) throw ToolError("builtin", "官方插件市场不能移除。");
  auto held = lock();
  pluginsFile f = loadLocked();
  const size_t before = f.marketplaces.size();
  std::erase_if(f.marketplaces, [&](const marketplaceRef& m) { return m.name == name; });
  const bool removed = f.marketplaces.size() != before;
  if (removed) saveLocked(f);
  return json::Value::record({{"ok", true}, {"removed", removed}});
}

}  // namespace lumivar
