#include "app/agent_parts.h"

#include "app/screen_facts.h"
#include "checkpoints/registration.h"
#include "computer/read_image.h"
#include "computer/registration.h"
#include "context/config_sources.h"
#include "context/context_tool.h"
#include "context/discovery.h"
#include "context/info_registration.h"
#include "files/registration.h"
#include "hooks/registration.h"
#include "mcp/http_transport.h"
#include "mcp/registration.h"
#include "permissions/registration.h"
#include "plugins/registration.h"
#include "shell/registration.h"

namespace lumivar {

AgentParts buildAgent(const std::string& origin, const std::string& token,
                      std::shared_ptr<Settings> settings, std::shared_ptr<UI> ui,
                      const std::string& dataDir, const RunChoices& choices) {
  AgentParts p;
  p.settings = settings;
  p.rules = LoadRuleStore(dataDir.empty() ? "" : dataDir + "/rules.json");
  p.perms = std::make_shared<Permissions>(settings, p.rules);
  if (!dataDir.empty()) p.checkpoints = std::make_shared<Checkpoints>(dataDir + "/checkpoints");
  auto locks = std::make_shared<PathLocks>();
  p.files = std::make_shared<FileTools>(settings, locks, p.checkpoints);
  p.loginEnv = std::make_shared<LoginEnvironment>();

  // One HTTP client for the service and the MCP servers of type "http".
  auto http = std::make_shared<HttpClient>();
  Agent::Options o;
  o.transport = http;
  o.origin = origin;
  o.token = token;
  o.ui = ui;
  o.dataDir = dataDir;
  o.projectName = [settings]() -> std::optional<std::string> {
    std::string name = settings->ProjectName();
    if (name.empty()) return std::nullopt;
    return name;
  };
  p.agent = std::make_shared<Agent>(std::move(o));
  Agent& agent = *p.agent;

  AuthDeps auth;
  auth.perms = p.perms;
  auth.settings = settings;
  auth.resetWorkingDirectories = [files = p.files] { files->ResetWorkingDirectories(); };

  // Every run reads the configuration afresh, enabled plugins included. The
  // plugins reach the MCP manager (made below, from the same sources) through
  // a weak link, so that neither keeps the other alive.
  auto mcpLink = std::make_shared<std::weak_ptr<MCPManager>>();
  p.plugins = std::make_shared<PluginManager>(PluginManager::Options{
      .dataDir = dataDir,
      .mcp = {.pooled =
                  [mcpLink] {
                    const auto m = mcpLink->lock();
                    return m ? m->Pooled() : std::vector<std::pair<std::string, std::string>>{};
                  },
              .forget =
                  [mcpLink](const std::string& server) {
                    if (const auto m = mcpLink->lock()) m->Forget(server);
                  }},
      .github = choices.github});
  // The sources point into the plugin manager; their deleter holds it, so it
  // lives as long as anything that reads them.
  auto sources = std::shared_ptr<ConfigSources>(
      new ConfigSources([settings] { return settings->ProjectFolder(); }, dataDir, p.plugins.get()),
      [plugins = p.plugins](ConfigSources* s) { delete s; });
  // One line per tool family.
  registerPermissionTools(agent, std::move(auth));
  // A change of a file that discovery reads hooks or servers from, or of the
  // plugins, is asked like a command. Plugin sources are covered by their
  // whole folder, enabled or not, so the list needs no plugin lock.
  CommandFiles commands([sources, plugins = p.plugins, dataDir] {
    CommandPaths paths = commandPaths(sources->configSources(false));
    if (!dataDir.empty()) {
      paths.files.push_back(plugins->store()->filePath());
      paths.folders.push_back(plugins->store()->pluginsRoot());
    }
    return paths;
  });
  registerFileTools(
      agent, p.files,
      [](const ContextPtr& ctx, const std::string& path, int64_t) {
        return readImageFile(ctx, path);
      },
      OwnFiles(dataDir, settings->path()), std::move(commands));
  registerCheckpointTools(agent, p.checkpoints, locks);
  p.shell = registerShellTools(agent, p.files, dataDir, p.loginEnv);
  p.computer = registerComputerTools(
      agent, choices.headless ? ComputerPlatform::headless() : ComputerPlatform{});
  registerInfoTools(agent, {settings, p.files, p.loginEnv, graphicsScreenFacts()});
  registerHookTools(agent, settings, p.loginEnv, [sources](const ContextPtr& ctx) {
    return discoverHooks(ctx, sources->configSources(true));
  });
  p.mcp = registerMCPTools(agent, settings, p.loginEnv, [sources](const ContextPtr& ctx) {
    return discoverServers(ctx, sources->configSources(true));
  });
  p.mcp->setHttpOpener(
      [http](const HttpEndpoint& endpoint,
             AnswerServer answer) -> Expected<std::shared_ptr<mcpTransport>, std::string> {
        return std::shared_ptr<mcpTransport>(
            openHttpTransport(http, endpoint.url, endpoint.headers, std::move(answer)));
      });
  registerContextTool(
      agent,
      {.settings = settings,
       .loginEnv = p.loginEnv,
       .config = sources,
       .dataDir = dataDir,
       .plugins = [plugins = p.plugins] {
         json::Array list;
         for (const installedPlugin& i : plugins->Installed())
           list.push_back(json::Value::record(
               {{"id", i.id}, {"name", i.name}, {"version", i.version}, {"enabled", i.enabled}}));
         return list;
       }});
  registerPluginTools(agent,
                      {.plugins = p.plugins,
                       .discoverServers =
                           [sources](const ContextPtr& ctx) {
                             return discoverServers(ctx, sources->configSources(true));
                           },
                       .forget =
                           [mcp = std::weak_ptr<MCPManager>(p.mcp)](const std::string& server) {
                             if (auto m = mcp.lock()) m->Forget(server);
                           }});
  *mcpLink = p.mcp;

  std::weak_ptr<UI> weakUI = ui;
  p.rules->Changed = [weakUI] {
    if (auto u = weakUI.lock()) u->RulesChanged();
  };
  if (const std::string notice = p.rules->loadNotice(); !notice.empty()) {
    ui->Notify("Lumivar 助手", notice);
  }
  return p;
}

}  // namespace lumivar
