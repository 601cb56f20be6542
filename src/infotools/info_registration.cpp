/*
 * Builds the plans of the two information tools and registers a planner for each. A planner only
 * fills in the plan; the reading itself waits until Run is called with a context.
 */
#include "infotools/info_registration.h"

#include "hostinfo/system_info.h"

namespace lumivar {
namespace {

ActionPlan readPlan(std::string label) {
  ActionPlan p;
  p.Class = ClassRead;
  p.Kind = "read";
  p.Label = std::move(label);
  p.RuleKey = "read";
  return p;
}

}  // namespace

ActionPlan envPlan(EnvironmentSources src, const JobPtr& job) {
  ActionPlan p = readPlan("environment");
  // Captures scope and mode by value, so Run does not keep the job itself.
  p.Run = [src = std::move(src), scope = job->Scope, mode = job->Mode](const ContextPtr& ctx) {
    return environment(ctx, src, scope, mode);
  };
  return p;
}

ActionPlan systemInfoPlan(const JobPtr&) {
  ActionPlan p = readPlan("system info");
  p.Run = [](const ContextPtr& ctx) { return systemInfo(ctx); };
  return p;
}

void registerInfoTools(Agent& agent, EnvironmentSources src) {
  agent.registerTool("mac_env",
                     [src = std::move(src)](const JobPtr& j) { return envPlan(src, j); });
  agent.registerTool("mac_system_info", [](const JobPtr& j) { return systemInfoPlan(j); });
}

}  // namespace lumivar
