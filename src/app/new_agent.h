#pragma once
// Builds the agent with every tool family this build has, and wires them.

#include <memory>
#include <string>

#include "engine/agent/agent.h"
#include "files/file_tools.h"
#include "files/read_tools.h"
#include "permissions/authorize.h"
#include "permissions/rules.h"
#include "permissions/settings.h"

namespace lumivar {

// The agent and the families it owns. Members are destroyed in reverse
// order, so the agent outlives everything that points into it.
struct AgentParts {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<RuleStore> rules;
  std::shared_ptr<Permissions> perms;
  std::shared_ptr<Authorizer> auth;
  std::shared_ptr<FileTools> files;
  std::shared_ptr<ReadTools> reads;
};

AgentParts NewAgent(const std::string& origin, const std::string& token,
                    std::shared_ptr<Settings> settings, std::shared_ptr<UI> ui,
                    const std::string& dataDir);

}  // namespace lumivar
