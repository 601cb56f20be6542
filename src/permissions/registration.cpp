/*
 * Builds one Authorizer and shares it between the agent's authorize step and both tools.
 */
#include "permissions/registration.h"

namespace lumivar {

std::shared_ptr<Authorizer> registerPermissionTools(Agent& agent, AuthDeps deps) {
  deps.service = &agent.service();
  deps.ui = &agent.ui();
  // Holds a bare pointer to the agent, so this callback must not run after the agent is gone.
  deps.setActivity = [a = &agent](const Job& j, const std::string& t) { a->setActivity(j, t); };
  // deps is moved from here, so its fields are filled in above.
  auto auth = std::make_shared<Authorizer>(std::move(deps));
  agent.authorize = [auth](const JobPtr& j, const ActionPlan& plan) { auth->authorize(j, plan); };
  agent.registerTool("device_rules", [auth](const JobPtr& j) { return auth->planRules(j); });
  agent.registerTool("device_choose_folder",
                     [auth](const JobPtr& j) { return auth->planChooseFolder(j); });
  return auth;
}

}  // namespace lumivar
