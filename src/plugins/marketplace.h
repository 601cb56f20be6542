#pragma once
// The marketplaces: the built-in one and those the user added (kept in the
// registry), their catalogs, adding and removing.
//
// Thread safety: any thread; registry changes run under the store's lock,
// downloads outside it. Catalogs are fetched with the caller's context.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/tool.h"
#include "plugins/catalog.h"
#include "plugins/fetch.h"
#include "plugins/plugin_store.h"
#include "plugins/registry.h"

namespace lumivar {

inline constexpr const char* kBuiltinMarketplace = "korvel-plugins-official";
inline constexpr const char* kBuiltinRepo = "veldmarch/korvel-plugins-official";

class Marketplaces {
 public:
  // Both must outlive this.
  Marketplaces(const PluginStore& store, const GitHubFetcher& fetcher)
      : store_(store), fetcher_(fetcher) {}

  // The built-in marketplace first, then the added ones.
  std::vector<marketplaceRef> list() const;
  // Raises ToolError not_found.
  marketplaceRef find(const std::string& name) const;
  // "catalog": the browsing list of a marketplace.
  Result catalogResult(const ContextPtr& ctx, const std::string& name) const;
  Result add(const ContextPtr& ctx, const std::string& repo, const std::string& ref) const;
  Result remove(const std::string& name) const;

 private:
  const PluginStore& store_;
  const GitHubFetcher& fetcher_;
};

}  // namespace lumivar
