#pragma once
// A marketplace's catalog (".korvel-plugin/marketplace.json") and where each
// of its plugins comes from: the GitHub repository, the ref to download and
// the folder inside it.
//
// Plain values and pure functions; thread-safe, nothing blocks. originOf
// raises ToolError for entries it refuses.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engine/tool.h"

namespace lumivar {

struct marketplaceCatalog {
  std::string name;        // the marketplace's own name; may be anything
  std::string pluginRoot;  // metadata.pluginRoot
  json::Array plugins;     // entries of any JSON kind
};

// Decodes marketplace.json; nullopt when it is not JSON, not an object, or a
// member used here has the wrong kind.
std::optional<marketplaceCatalog> parseCatalog(std::string_view bytes);

// The browsing list: entries that are objects with a valid "name", each with
// "name", "description", "version", "category" and "source" (null when absent).
json::Array catalogListing(const marketplaceCatalog& catalog);

struct pluginOrigin {
  std::string repo;
  std::string ref;     // "HEAD" when the entry names none
  std::string folder;  // inside the repository, "" for its top
};

pluginOrigin originOf(const std::string& repo, const std::string& ref,
                      const marketplaceCatalog& catalog, const json::Value& entry);

// Backslashes to "/", cleaned as if absolute, leading "/" dropped.
std::string cleanRepoPath(std::string_view path);

// Each "/"-separated piece escaped as a URL path segment.
std::string escapeRef(std::string_view ref);

// OWNER/NAME of https://github.com/OWNER/NAME[.git][/]; nullopt otherwise.
std::optional<std::string> githubRepoOfURL(std::string_view url);

}  // namespace lumivar
