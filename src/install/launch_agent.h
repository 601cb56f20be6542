#pragma once
// The per-user launch agent that runs the installed helper at every login.

#include <string_view>

#ifndef LUMIVAR_AGENT_LABEL
#define LUMIVAR_AGENT_LABEL "com.lumivar.helper"
#endif

namespace lumivar {

// The launch agent's label, a build setting; the application bundle's
// identifier is the same text, since privacy permissions are reset under it.
inline constexpr const char* AgentLabel = LUMIVAR_AGENT_LABEL;

// True when launchd runs this process as the helper's agent: it then names
// the agent in XPC_SERVICE_NAME. A restart asked for there ends with status
// 75, after which launchd starts the helper again.
bool runByLaunchAgent();
// The same test on a given value of XPC_SERVICE_NAME (null when unset).
bool isAgentServiceName(const char* serviceName);

}  // namespace lumivar
