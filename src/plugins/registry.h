#pragma once
// The plugin registry file (DATA/plugins.json) as values: the marketplaces the
// user added and the installed plugins, and the name, repository and
// reference patterns every plugin action checks.
//
// Plain values and pure functions; thread-safe, nothing blocks. Reading and
// writing the file is the plugin store's (it holds the lock).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace lumivar {

struct marketplaceRef {
  std::string name;
  std::string repo;  // owner/name on GitHub
  std::string ref;   // branch, tag or commit
};

struct installedPlugin {
  std::string id;  // marketplace + "/" + plugin
  std::string name;
  std::string version;
  bool enabled = true;
  std::string installed;  // UTC, 2025-03-01T08:30:00Z
};

struct pluginsFile {
  int version = 1;
  std::vector<marketplaceRef> marketplaces;
  std::vector<installedPlugin> plugins;  // sorted by id
};

json::Value marketplaceJSON(const marketplaceRef& m);
json::Value pluginJSON(const installedPlugin& p);

// The registry in a decoded file; members of the wrong kind make the whole
// file count as empty (nullopt), items of the wrong kind are skipped.
std::optional<pluginsFile> parsePluginsFile(const json::Value& object);
// One space per level, empty lists as [].
std::string encodePluginsFile(const pluginsFile& file);

// "\A[A-Za-z0-9][A-Za-z0-9_.-]{0,99}\z": marketplace and plugin names.
bool validPluginName(std::string_view name);
// "\A[A-Za-z0-9_.-]{1,100}/[A-Za-z0-9_.-]{1,100}\z": owner/name on GitHub.
bool validRepoPattern(std::string_view repo);
// The pattern and no "..".
bool validRepo(std::string_view repo);
// A branch, tag or commit, without "..".
bool validRef(std::string_view ref);
// M/P split at the first "/" when both parts are valid names.
std::optional<std::pair<std::string, std::string>> splitPluginId(std::string_view id);

// Year-month-dayThh:mm:ssZ in UTC.
std::string utcStamp(std::chrono::system_clock::time_point t);

}  // namespace lumivar
