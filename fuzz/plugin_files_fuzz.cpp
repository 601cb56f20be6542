// The plugin registry and marketplace catalogs are read from disk and from
// the network. Decoding arbitrary bytes must not crash; a registry that
// decodes must encode to a text that decodes to the same registry; every
// origin a catalog entry yields must stay inside its repository.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/tool.h"
#include "plugins/catalog.h"
#include "plugins/registry.h"

using namespace lumivar;

namespace {

bool same(const pluginsFile& a, const pluginsFile& b) {
  if (a.marketplaces.size() != b.marketplaces.size() || a.plugins.size() != b.plugins.size())
    return false;
  for (size_t i = 0; i < a.marketplaces.size(); ++i) {
    const auto &x = a.marketplaces[i], &y = b.marketplaces[i];
    if (x.name != y.name || x.repo != y.repo || x.ref != y.ref) return false;
  }
  for (size_t i = 0; i < a.plugins.size(); ++i) {
    const auto &x = a.plugins[i], &y = b.plugins[i];
    if (x.id != y.id || x.name != y.name || x.version != y.version || x.enabled != y.enabled ||
        x.installed != y.installed)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<json::Value> v = json::tryParse(text)) {
    if (std::optional<pluginsFile> f = parsePluginsFile(*v)) {
      const std::string written = encodePluginsFile(*f);
      std::optional<json::Value> back = json::tryParse(written);
      if (!back) std::abort();
      std::optional<pluginsFile> again = parsePluginsFile(*back);
      if (!again || !same(*f, *again)) std::abort();
    }
  }
  if (std::optional<marketplaceCatalog> c = parseCatalog(text)) {
    catalogListing(*c);
    for (const json::Value& entry : c->plugins) {
      try {
        const pluginOrigin o = originOf("o/r", "main", *c, entry);
        if (o.folder.starts_with("/") || o.folder == ".." || o.folder.starts_with("../") ||
            o.folder.find("/../") != std::string::npos || o.ref.empty() || o.repo.empty())
          std::abort();
      } catch (const ToolError&) {
      }
    }
  }
  return 0;
}
