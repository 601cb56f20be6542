#pragma once
// Builds the agent with every tool family this build has, and wires them.

#include <memory>
#include <string>

#include "checkpoints/checkpoints.h"
#include "checkpoints/rewind.h"
#include "engine/agent.h"
#include "files/file_tools.h"
#include "files/read_tools.h"
#include "files/write_tools.h"
#include "permissions/authorize.h"
#include "permissions/permissions.h"
#include "permissions/settings.h"
#include "shell/shell_tool.h"

namespace lumivar {

// The agent and the families it owns. Members are destroyed in reverse
// order, so the agent outlives everything that points into it.
struct AgentParts {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<RuleStore> rules;
  std::shared_ptr<Permissions> perms;
  std::shared_ptr<Authorizer> auth;
  std::shared_ptr<Checkpoints> checkpoints;  // null without a data directory
  std::shared_ptr<FileTools> files;
  std::shared_ptr<ReadTools> reads;
  std::shared_ptr<WriteTools> writes;
  std::shared_ptr<RewindTool> rewind;
  std::shared_ptr<ShellTool> shell;
};

AgentParts buildAgent(const std::string& origin, const std::string& token,
                    std::shared_ptr<Settings> settings, std::shared_ptr<UI> ui,
                    const std::string& dataDir);

}  // namespace lumivar
