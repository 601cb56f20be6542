#pragma once
// Registers the hook family with the agent: "device_hook".

#include <memory>

#include "engine/agent.h"
#include "hooks/hook_tool.h"
#include "permissions/settings.h"
#include "shell/environment.h"

namespace lumivar {

std::shared_ptr<HookTool> registerHookTools(Agent& agent, std::shared_ptr<Settings> settings,
                                            std::shared_ptr<LoginEnvironment> env,
                                            DiscoverHooks discover);

}  // namespace lumivar
