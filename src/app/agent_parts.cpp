#include "app/agent_parts.h"

#include "app/screen_facts.h"
#include "checkpoints/registration.h"
#include "computer/read_image.h"
#include "computer/registration.h"
#include "config/config_sources.h"
#include "config/discovery.h"
#include "files/registration.h"
#include "hooks/registration.h"
#include "infotools/context_tool.h"
#include "infotools/info_registration.h"
#include "mcp/http_transport.h"
#include "mcp/registration.h"
#include "permissions/registration.h"
#include "plugins/registration.h"
#include "shell/registration.h"

namespace lumivar {

namespace {

// The MCP manager as the plugins reach it: they are made first, so they hold
// a link that is set once the manager exists, and neither keeps the other
// alive.
class MCPReach {
 public:
  void set(const std::shared_ptr<MCPManager>& mcp) { *manager_ = mcp; }

  std::function<void(const std::string& server)> forget() const {
    return [manager = manager_](const std::string& server) {
      if (const auto m = manager->lock()) m->Forget(server);
    };
  }
  MCPLink link() const {
    return {.pooled =
                [manager = manager_] {
                  const auto m = manager->lock();
                  return m ? m->Pooled() : std::vector<std::pair<std::string, std::string>>{};
                },
            .forget = forget()};
  }

 private:
  std::shared_ptr<std::weak_ptr<MCPManager>> manager_ =
      std::make_shared<std::weak_ptr<MCPManager>>();
};

// What the families are wired from besides the parts themselves.
struct Wiring {
  std::string dataDir;
  std::shared_ptr<ConfigSources> sources;
  // Every run reads the configuration afresh, enabled plugins included.
  DiscoverServers servers;
  DiscoverHooks hooks;
};

std::shared_ptr<Agent> makeAgent(const std::string& origin, const std::string& token,
                                 std::shared_ptr<UI> ui, const std::string& dataDir,
                                 const std::shared_ptr<Settings>& settings,
                                 std::shared_ptr<HttpClient> http) {
  Agent::Options o;
  o.transport = std::move(http);
  o.origin = origin;
  o.token = token;
  o.ui = std::move(ui);
  o.dataDir = dataDir;
  o.projectName = [settings]() -> std::optional<std::string> {
    std::string name = settings->ProjectName();
    if (name.empty()) return std::nullopt;
    return name;
  };
  return std::make_shared<Agent>(std::move(o));
}

Wiring makeWiring(const AgentParts& p, const std::string& dataDir) {
  // The sources point into the plugin manager; their deleter holds it, so it
  // lives as long as anything that reads them.
  std::shared_ptr<ConfigSources> sources(
      new ConfigSources([settings = p.settings] { return settings->ProjectFolder(); }, dataDir,
                        p.plugins.get()),
      [plugins = p.plugins](ConfigSources* s) { delete s; });
  return {.dataDir = dataDir,
          .sources = sources,
          .servers =
              [sources](const ContextPtr& ctx) {
                return discoverServers(ctx, sources->configSources(true));
              },
          .hooks =
              [sources](const ContextPtr& ctx) {
                return discoverHooks(ctx, sources->configSources(true));
              }};
}

void wirePermissions(Agent& agent, const AgentParts& p) {
  AuthDeps auth;
  auth.perms = p.perms;
  auth.settings = p.settings;
  auth.resetWorkingDirectories = [files = p.files] { files->ResetWorkingDirectories(); };
  registerPermissionTools(agent, std::move(auth));
}

void wireFiles(Agent& agent, const AgentParts& p, const Wiring& w) {
  // A change of a file that discovery reads hooks or servers from, or of the
  // plugins, is asked like a command. Plugin sources are covered by their
  // whole folder, enabled or not, so the list needs no plugin lock.
  CommandFiles commands([sources = w.sources, plugins = p.plugins, dataDir = w.dataDir] {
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
      OwnFiles(w.dataDir, p.settings->path()), std::move(commands));
}

std::shared_ptr<MCPManager> wireMCP(Agent& agent, const AgentParts& p, const Wiring& w,
                                    std::shared_ptr<HttpClient> http) {
  auto mcp = registerMCPTools(agent, p.settings, p.loginEnv, w.servers);
  mcp->setHttpOpener(
      [http](const HttpEndpoint& endpoint,
             AnswerServer answer) -> Expected<std::shared_ptr<mcpTransport>, std::string> {
        return std::shared_ptr<mcpTransport>(
            openHttpTransport(http, endpoint.url, endpoint.headers, std::move(answer)));
      });
  return mcp;
}

void wireContext(Agent& agent, const AgentParts& p, const Wiring& w) {
  registerContextTool(
      agent,
      {.settings = p.settings,
       .loginEnv = p.loginEnv,
       .config = w.sources,
       .dataDir = w.dataDir,
       .plugins = [plugins = p.plugins] {
         json::Array list;
         for (const installedPlugin& i : plugins->Installed())
           list.push_back(json::Value::record(
               {{"id", i.id}, {"name", i.name}, {"version", i.version}, {"enabled", i.enabled}}));
         return list;
       }});
}

void wireRules(const AgentParts& p, const std::shared_ptr<UI>& ui) {
  std::weak_ptr<UI> weakUI = ui;
  p.rules->Changed = [weakUI] {
    if (auto u = weakUI.lock()) u->RulesChanged();
  };
  if (const std::string notice = p.rules->loadNotice(); !notice.empty()) {
    ui->Notify("Lumivar 助手", notice);
  }
}

}  // namespace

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
  p.agent = makeAgent(origin, token, ui, dataDir, settings, http);
  Agent& agent = *p.agent;

  MCPReach mcp;
  p.plugins = std::make_shared<PluginManager>(
      PluginManager::Options{.dataDir = dataDir, .mcp = mcp.link(), .github = choices.github});
  const Wiring w = makeWiring(p, dataDir);

  // One line per tool family.
  wirePermissions(agent, p);
  wireFiles(agent, p, w);
  registerCheckpointTools(agent, p.checkpoints, locks);
  p.shell = registerShellTools(agent, p.files, dataDir, p.loginEnv);
  p.computer = registerComputerTools(
      agent, choices.headless ? ComputerPlatform::headless() : ComputerPlatform{});
  registerInfoTools(agent, {settings, p.files, p.loginEnv, graphicsScreenFacts()});
  registerHookTools(agent, settings, p.loginEnv, w.hooks);
  p.mcp = wireMCP(agent, p, w, http);
  mcp.set(p.mcp);
  wireContext(agent, p, w);
  registerPluginTools(agent,
                      {.plugins = p.plugins, .discoverServers = w.servers, .forget = mcp.forget()});

  wireRules(p, ui);
  return p;
}

}  // namespace lumivar
