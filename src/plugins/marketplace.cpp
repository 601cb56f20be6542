/*
 * Combines the constant built-in marketplace with those stored in the registry, and adds or
 * removes stored ones. Look-ups search the combined list. Adding downloads the catalog first,
 * because the catalog supplies the name, and only then enters the store's update. The update
 * callbacks return false when they left the registry as it was.
 */
#include "plugins/marketplace.h"

#include "base/text.h"

namespace lumivar {

std::vector<marketplaceRef> Marketplaces::list() const {
  std::vector<marketplaceRef> out{{kBuiltinMarketplace, kBuiltinRepo, "main"}};
  pluginsFile f = store_.read();
  for (marketplaceRef& m : f.marketplaces)
    if (m.name != kBuiltinMarketplace) out.push_back(std::move(m));
  return out;
}

marketplaceRef Marketplaces::find(const std::string& name) const {
  // The built-in entry comes first and list() drops stored entries with its name, so that name
  // resolves to the constant repository.
  for (marketplaceRef& m : list())
    if (m.name == name) return m;
  throw ToolError("not_found", "没有名为 " + echoText(name) + " 的插件市场。");
}

Result Marketplaces::catalogResult(const ContextPtr& ctx, const std::string& name) const {
  const marketplaceRef m = find(name);
  const marketplaceCatalog c = fetcher_.catalog(ctx, m.repo, m.ref);
  return json::Value::record(
      {{"ok", true}, {"marketplace", m.name}, {"plugins", catalogListing(c)}});
}

Result Marketplaces::add(const ContextPtr& ctx, const std::string& repo,
                         const std::string& ref) const {
  const marketplaceCatalog c = fetcher_.catalog(ctx, repo, ref);
  std::string name = c.name;
  // A catalog without a usable name is filed under its repository: "octo/tools" becomes
  // "octo-tools".
  if (!validPluginName(name)) {
    name = repo;
    for (char& ch : name)
      if (ch == '/') ch = '-';
  }
  marketplaceRef result{name, repo, ref};
  store_.update([&](pluginsFile& f) {
    for (const marketplaceRef& m : f.marketplaces) {
      if (m.name != name) continue;
      // Letter case does not make another repository. The stored entry is answered with its own
      // spelling and ref, and nothing is written.
      if (asciiEqualFold(m.repo, repo)) {
        result = m;
        return false;
      }
      throw ToolError("exists", "已经有一个名为 " + name + " 的插件市场（" + m.repo + "）。");
    }
    f.marketplaces.push_back(result);
    return true;
  });
  return json::Value::record({{"ok", true}, {"marketplace", marketplaceJSON(result)}});
}

Result Marketplaces::remove(const std::string& name) const {
  if (name == kBuiltinMarketplace) throw ToolError("builtin", "官方插件市场不能移除。");
  bool removed = false;
  store_.update([&](pluginsFile& f) {
    removed =
        std::erase_if(f.marketplaces, [&](const marketplaceRef& m) { return m.name == name; }) > 0;
    return removed;
  });
  return json::Value::record({{"ok", true}, {"removed", removed}});
}

}  // namespace lumivar
