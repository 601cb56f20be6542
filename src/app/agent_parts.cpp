#include "app/agent_parts.h"

#include "checkpoints/registration.h"
#include "computer/read_image.h"
#include "context/config_sources.h"
#include "context/context_tool.h"
#include "context/discovery.h"
#include "context/info_registration.h"
#include "files/registration.h"
#include "hooks/registration.h"
#include "mcp/http_transport.h"
#include "mcp/registration.h"
#include "permissions/registration.h"
#include "shell/registration.h"

namespace lumivar {

AgentParts buildAgent(const std::string& origin, const std::string& token,
                      std::shared_ptr<Settings> settings, std::shared_ptr<UI> ui,
                      const std::string& dataDir) {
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

  // One line per tool family.
  registerPermissionTools(agent, std::move(auth));
  registerFileTools(
      agent, p.files,
      [](const ContextPtr& ctx, const std::string& path, int64_t) {
        return readImageFile(ctx, path);
      },
      OwnFiles(dataDir, settings->path()));
  registerCheckpointTools(agent, p.checkpoints, locks);
  p.shell = registerShellTools(agent, p.files, dataDir, p.loginEnv);
  // No graphics bindings in this build yet: the screen facts answer as when
  // the frameworks cannot be loaded (no display list, nothing granted).
  registerInfoTools(agent, {settings, p.files, p.loginEnv, ScreenFacts{}});
  // Every run reads the configuration afresh; plugins join once they exist.
  auto sources =
      std::make_shared<ConfigSources>([settings] { return settings->ProjectFolder(); }, dataDir);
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
  registerContextTool(agent, {.settings = settings,
                              .loginEnv = p.loginEnv,
                              .config = sources,
                              .dataDir = dataDir,
                              .plugins = {}});

  std::weak_ptr<UI> weakUI = ui;
  p.rules->Changed = [weakUI] {
    if (auto u = weakUI.lock()) u->RulesChanged();
  };
  return p;
}

}  // namespace lumivar
