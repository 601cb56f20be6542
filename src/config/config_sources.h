#pragma once
// The configuration sources discovery reads, in their fixed order: the
// project's ".korvel" folder, the user's home, the "korvel" folder of the
// helper's data directory, then one source per enabled plugin. The list is
// built afresh on every call from the current project folder and home, so a
// changed project or plugin list is seen by the next run.
//
// configSource is a plain value. ConfigSources keeps only what it was given;
// it is thread-safe as far as its project-folder function and PluginSources
// are (both are called on the caller's thread). Nothing here waits.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/command_paths.h"

namespace lumivar {

struct configSource {
  std::string name;  // "project", "user", "lumivar" or "plugin:" + id
  std::string root;  // folder holding the default skills, agents and commands folders
  std::vector<std::string> settings;  // JSON files read for hooks
  std::vector<std::string> mcpFiles;  // JSON files read for MCP servers
  std::string pluginRoot;             // the plugin's folder; empty for the other sources
  // Plugins only: the manifest's "skills", "agents", "commands", "hooks" and
  // "mcpServers" values.
  std::optional<json::Value> manifest;
};

// What the plugins work provides: the sources of the installed plugins whose
// enabled flag is true, in the order of the plugin list (each made with
// pluginSource). Implementations take their own lock while reading the list.
class PluginSources {
 public:
  virtual ~PluginSources() = default;
  virtual std::vector<configSource> EnabledSources() const = 0;
};

// The source of one plugin folder with its merged manifest object.
configSource pluginSource(const std::string& id, const std::string& folder,
                          std::optional<json::Value> manifest);

// DATA/korvel; empty when the data directory is empty.
std::string korvelDir(const std::string& dataDir);

// The ordered sources for these folders: no project source when project is
// empty, no "lumivar" source when dataDir is empty, plugin sources only when
// plugins is given.
std::vector<configSource> configSourcesFor(const std::string& project, const std::string& home,
                                           const std::string& dataDir,
                                           const PluginSources* plugins);

// The files of these sources whose content decides what the helper runs:
// every hook settings file and server file, and each plugin's whole folder
// (its manifest may name any file in it).
CommandPaths commandPaths(const std::vector<configSource>& sources);

class ConfigSources {
 public:
  // projectFolder answers the current project folder ("" when none is set);
  // plugins may be null until the plugin registry exists, and must outlive
  // this object otherwise.
  ConfigSources(std::function<std::string()> projectFolder, std::string dataDir,
                const PluginSources* plugins = nullptr);

  // The sources in order, home taken from the environment now ("/" when it
  // cannot be determined).
  std::vector<configSource> configSources(bool includePlugins) const;
  std::string korvelDir() const;

 private:
  std::function<std::string()> projectFolder_;
  std::string dataDir_;
  const PluginSources* plugins_;
};

}  // namespace lumivar
