/*
 * Assembles the agent in dependency order: settings and rules feed the permission check, the agent
 * is made next, and an authorizer built on these is then hooked back into it. The agent's
 * callbacks share ownership of the authorizer, which reaches the agent through raw pointers only,
 * so the two form no ownership cycle.
 */
#include "app/new_agent.h"

namespace lumivar {

AgentParts NewAgent(const std::string& origin, const std::string& token,
                    std::shared_ptr<Settings> settings, std::shared_ptr<UI> ui,
                    const std::string& dataDir) {
  AgentParts p;
  p.settings = settings;
  // Without a data directory the path stays empty rather than becoming "/rules.json" at the file
  // system root.
  p.rules = LoadRuleStore(dataDir.empty() ? "" : dataDir + "/rules.json");
  p.perms = std::make_shared<Permissions>(settings, p.rules);

  Agent::Options o;
  o.origin = origin;
  o.token = token;
  o.ui = ui;
  o.dataDir = dataDir;
  // Reads the settings at each call, so a later change of name is seen.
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
  p.auth = std::make_shared<Authorizer>(std::move(deps));
  auto auth = p.auth;
  agent->authorize = [auth](const JobPtr& j, const ActionPlan& plan) { auth->authorize(j, plan); };
  agent->chooseFolder = [auth](const JobPtr& j) { return auth->chooseFolder(j); };
  agent->registerTool("device_rules", [auth](const JobPtr& j) { return auth->planRules(j); });

  // Held weakly so that the rule store does not keep the UI alive; once it is gone, the notice is
  // dropped.
  std::weak_ptr<UI> weakUI = ui;
  p.rules->Changed = [weakUI] {
    if (auto u = weakUI.lock()) u->RulesChanged();
  };
  return p;
}

}  // namespace lumivar
