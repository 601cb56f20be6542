#include "app/agent_parts.h"

#include "computer/read_image.h"
#include "files/grep.h"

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
  p.writes = std::make_shared<WriteTools>(p.files);
  p.rewind = std::make_shared<RewindTool>(p.checkpoints, locks);
  p.shell = std::make_shared<ShellTool>(p.files, dataDir);
  p.reads = std::make_shared<ReadTools>(p.files, [](const ContextPtr& ctx, const std::string& path,
                                                    int64_t) { return readImageFile(ctx, path); });

  Agent::Options o;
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
  Agent* agent = p.agent.get();

  AuthDeps deps;
  deps.service = &agent->service();
  deps.ui = ui.get();
  deps.setActivity = [agent](const Job& j, const std::string& t) { agent->setActivity(j, t); };
  deps.perms = p.perms;
  deps.settings = settings;
  deps.resetWorkingDirectories = [files = p.files] { files->ResetWorkingDirectories(); };
  p.auth = std::make_shared<Authorizer>(std::move(deps));
  auto auth = p.auth;
  agent->authorize = [auth](const JobPtr& j, const ActionPlan& plan) { auth->authorize(j, plan); };
  agent->chooseFolder = [auth](const JobPtr& j) { return auth->chooseFolder(j); };
  agent->registerTool("device_rules", [auth](const JobPtr& j) { return auth->planRules(j); });
  auto search = std::make_shared<SearchTools>(p.files);
  agent->registerTool("mac_glob", [search](const JobPtr& j) { return search->PlanGlob(j); });
  agent->registerTool("mac_grep", [search](const JobPtr& j) { return search->PlanGrep(j); });
  auto writes = p.writes;
  agent->registerTool("mac_write", [writes](const JobPtr& j) { return writes->PlanWrite(j); });
  agent->registerTool("mac_edit", [writes](const JobPtr& j) { return writes->PlanEdit(j); });
  auto rewind = p.rewind;
  agent->registerTool("device_rewind", [rewind](const JobPtr& j) { return rewind->PlanRewind(j); });
  auto shell = p.shell;
  agent->registerTool("mac_bash", [shell](const JobPtr& j) { return shell->PlanBash(j); });
  agent->onShutdown.push_back([shell] { shell->StopBackground(); });
  auto reads = p.reads;
  agent->registerTool("mac_read", [reads](const JobPtr& j) { return reads->PlanRead(j); });
  agent->registerTool("device_read_bytes",
                      [reads](const JobPtr& j) { return reads->PlanReadBytes(j); });

  std::weak_ptr<UI> weakUI = ui;
  p.rules->Changed = [weakUI] {
    if (auto u = weakUI.lock()) u->RulesChanged();
  };
  return p;
}

}  // namespace lumivar
