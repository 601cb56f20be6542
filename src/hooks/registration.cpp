/*
 * Creates one hook tool, registers it with the agent and returns it.
 */
#include "hooks/registration.h"

namespace lumivar {

std::shared_ptr<HookTool> registerHookTools(Agent& agent, std::shared_ptr<Settings> settings,
                                            std::shared_ptr<LoginEnvironment> env,
                                            DiscoverHooks discover) {
  auto hooks = std::make_shared<HookTool>(std::move(settings), std::move(env), std::move(discover));
  // The callback shares ownership, since plans keep a bare pointer to the tool.
  agent.registerTool("device_hook", [hooks](const JobPtr& j) { return hooks->PlanHook(j); });
  return hooks;
}

}  // namespace lumivar
