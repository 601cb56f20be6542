#include "config/config_sources.h"

#include "base/path_text.h"

namespace lumivar {

configSource pluginSource(const std::string& id, const std::string& folder,
                          std::optional<json::Value> manifest) {
  configSource s;
  s.name = "plugin:" + id;
  s.root = folder;
  s.settings = {joinPath(folder, "hooks/hooks.json")};
  s.mcpFiles = {joinPath(folder, ".mcp.json")};
  s.pluginRoot = folder;
  s.manifest = std::move(manifest);
  return s;
}

std::string korvelDir(const std::string& dataDir) {
  return dataDir.empty() ? std::string() : joinPath(dataDir, "korvel");
}

std::vector<configSource> configSourcesFor(const std::string& project, const std::string& home,
                                           const std::string& dataDir,
                                           const PluginSources* plugins) {
  std::vector<configSource> out;
  if (!project.empty()) {
    const std::string dir = joinPath(project, ".korvel");
    out.push_back({"project",
                   dir,
                   {joinPath(dir, "settings.json"), joinPath(dir, "settings.local.json")},
                   {joinPath(project, ".mcp.json")},
                   {},
                   std::nullopt});
  }
  const std::string userDir = joinPath(home, ".korvel");
  out.push_back({"user",
                 userDir,
                 {joinPath(userDir, "settings.json")},
                 {joinPath(home, ".korvel.json")},
                 {},
                 std::nullopt});
  if (const std::string dir = korvelDir(dataDir); !dir.empty()) {
    out.push_back({"lumivar",
                   dir,
                   {joinPath(dir, "settings.json")},
                   {joinPath(dir, "mcp.json")},
                   {},
                   std::nullopt});
  }
  if (plugins) {
    for (configSource& s : plugins->EnabledSources()) out.push_back(std::move(s));
  }
  return out;
}

CommandPaths commandPaths(const std::vector<configSource>& sources) {
  CommandPaths out;
  for (const configSource& s : sources) {
    out.files.insert(out.files.end(), s.settings.begin(), s.settings.end());
    out.files.insert(out.files.end(), s.mcpFiles.begin(), s.mcpFiles.end());
    if (!s.pluginRoot.empty()) out.folders.push_back(s.pluginRoot);
  }
  return out;
}

ConfigSources::ConfigSources(std::function<std::string()> projectFolder, std::string dataDir,
                             const PluginSources* plugins)
    : projectFolder_(std::move(projectFolder)), dataDir_(std::move(dataDir)), plugins_(plugins) {}

std::vector<configSource> ConfigSources::configSources(bool includePlugins) const {
  return configSourcesFor(projectFolder_ ? projectFolder_() : std::string(), homeDirectory(),
                          dataDir_, includePlugins ? plugins_ : nullptr);
}

std::string ConfigSources::korvelDir() const { return lumivar::korvelDir(dataDir_); }

}  // namespace lumivar
