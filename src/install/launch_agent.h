#pragma once
// The per-user launch agent that runs the installed helper at every login:
// its label, its property list and launchctl.
//
// Thread safety: no shared state; every function may be called from any
// thread. launchctl waits at most kLaunchctlLimit, or until ctx ends.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/expected.h"

#ifndef LUMIVAR_AGENT_LABEL
#define LUMIVAR_AGENT_LABEL "com.lumivar.helper"
#endif

namespace lumivar {

// The launch agent's label, a build setting; the application bundle's
// identifier is the same text, since privacy permissions are reset under it.
inline constexpr const char* AgentLabel = LUMIVAR_AGENT_LABEL;

inline constexpr Duration kLaunchctlLimit = std::chrono::seconds(15);

// True when launchd runs this process as the helper's agent: it then names
// the agent in XPC_SERVICE_NAME. A restart asked for there ends with status
// 75, after which launchd starts the helper again.
bool runByLaunchAgent();
// The same test on a given value of XPC_SERVICE_NAME (null when unset).
bool isAgentServiceName(const char* serviceName);

// home/Library/LaunchAgents/<AgentLabel>.plist
std::string agentPlist(const std::string& home);
// "gui/<uid>", and the agent's service target "gui/<uid>/<AgentLabel>".
std::string userDomain(uid_t uid);
std::string agentTarget(uid_t uid);

// Text escaped as XML character data: & < > " ' and tab, line feed and
// carriage return as references; a character XML cannot hold (invalid
// UTF-8, most control characters) becomes U+FFFD.
std::string xmlText(std::string_view text);
// The agent's property list: label, executable with "--reconnect", started
// at load, restarted after a non-zero exit at most every 5 s, in graphical
// sessions only, as an interactive process.
std::string agentPlistText(std::string_view label, std::string_view executable);
// Writes agentPlist(home) for executable, mode 0644, creating the folder.
Expected<void> writeAgentPlist(const std::string& home, const std::string& executable);

// Runs /bin/launchctl with args within kLaunchctlLimit. The error is the
// failure ("exit status 5", "timed out") with launchctl's output after it.
Expected<void, std::string> launchctl(const ContextPtr& ctx, const std::vector<std::string>& args);

// Loads the agent (bootstrap), or restarts it when it is already loaded
// (kickstart -k); true when either worked.
bool startAgent(const ContextPtr& ctx, const std::string& home, uid_t uid);

}  // namespace lumivar
