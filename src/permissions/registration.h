#pragma once
// Registers the permission family with the agent: the authorization step of
// every job, "device_rules" and "device_choose_folder".
//
// The Authorizer keeps raw pointers to the agent's service and UI, so the
// agent must outlive it; the agent's planners and authorize step hold it.

#include <memory>

#include "engine/agent.h"
#include "permissions/authorize.h"

namespace lumivar {

// deps.service, deps.ui and deps.setActivity are taken from the agent.
std::shared_ptr<Authorizer> registerPermissionTools(Agent& agent, AuthDeps deps);

}  // namespace lumivar
