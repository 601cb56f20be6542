#pragma once
// Builds the agent with every tool family this build has, and wires them.

#include <memory>
#include <string>

#include "app/run_choices.h"
#include "checkpoints/checkpoints.h"
#include "computer/computer_tool.h"
#include "engine/agent.h"
#include "files/file_tools.h"
#include "mcp/manager.h"
#include "permissions/permissions.h"
#include "permissions/rules.h"
#include "permissions/settings.h"
#include "plugins/plugin_manager.h"
#include "shell/environment.h"
#include "shell/shell_tool.h"

namespace lumivar {

// The agent and what the app reaches besides it. Members are destroyed in
// reverse order, so the agent outlives everything that points into it; the
// families themselves live as long as the agent's registry holds them.
struct AgentParts {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<RuleStore> rules;
  std::shared_ptr<Permissions> perms;
  std::shared_ptr<Checkpoints> checkpoints;  // null without a data directory
  std::shared_ptr<FileTools> files;
  std::shared_ptr<LoginEnvironment> loginEnv;  // for every child started for the assistant
  std::shared_ptr<ShellTool> shell;
  std::shared_ptr<ComputerTool> computer;
  // The registry behind device_plugins; discovery reads its enabled plugins.
  std::shared_ptr<PluginManager> plugins;
  std::shared_ptr<MCPManager> mcp;
};

AgentParts buildAgent(const std::string& origin, const std::string& token,
                      std::shared_ptr<Settings> settings, std::shared_ptr<UI> ui,
                      const std::string& dataDir, const RunChoices& choices);

}  // namespace lumivar
