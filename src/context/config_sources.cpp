#include "context/config_sources.h"

#include "base/path_text.h"

namespace lumivar {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

configSource pluginSource(const std::string& id, const std::string& folder,
                          std::optional<json::Value> manifest) {
  configSource s;
  s.name = "plugin:" + id;
  s.root = folder;
  s.settings = {join(folder, "hooks/hooks.json")};
  s.mcpFiles = {join(folder, ".mcp.json")};
  s.pluginRoot = folder;
  s.manifest = std::move(manifest);
  return s;
}

std::string korvelDir(const std::string& dataDir) {
  return dataDir.empty() ? std::string() : join(dataDir, "korvel");
}

std::vector<configSource> configSourcesFor(const std::string& project, const std::string& home,
                                           const std::string& dataDir,
                                           const PluginSources* plugins) {
  std::vector<configSource> out;
  if (!project.empty()) {
    const std::string dir = join(project, ".korvel");
    out.push_back({"project",
                   dir,
                   {join(dir, "settings.json"), join(dir, "settings.local.json")},
                   {join(project, ".mcp.json")},
                   {},
                   std::nullopt});
  }
  const std::string userDir = join(home, ".korvel");
  out.push_back({"user",
                 userDir,
                 {join(userDir, "settings.json")},
                 {join(home, ".korvel.json")},
                 {},
                 std::nullopt});
  if (const std::string dir = korvelDir(dataDir); !dir.empty()) {
    out.push_back(
        {"lumivar", dir, {join(dir, "settings.json")}, {join(dir, "mcp.json")}, {}, std::nullopt});
  }
  if (plugins) {
    for (configSource& s : plugins->EnabledSources()) out.push_back(std::move(s));
  }
  return out;
}

ConfigSources::ConfigSources(std::function<std::string()> projectFolder, std::string dataDir,
                             const PluginSources* plugins)
    : projectFolder_(std::move(projectFolder)), dataDir_(std::move(dataDir)), plugins_(plugins) {}

std::vector<configSource> ConfigSources::configSources(bool includePlugins) const {
  // An empty std::function throws when called, so a missing project function is treated as no
  // project.
  return configSourcesFor(projectFolder_ ? projectFolder_() : std::string(), homeDirectory(),
                          dataDir_, includePlugins ? plugins_ : nullptr);
}

// The qualifier is needed because the member's name hides the free function.
std::string ConfigSources::korvelDir() const { return lumivar::korvelDir(dataDir_); }

}  // namespace lumivar
