#pragma once
// Registers the shell family with the agent: "mac_bash", and stopping the
// background commands when the agent shuts down.

#include <memory>
#include <string>

#include "engine/agent.h"
#include "files/file_tools.h"
#include "shell/environment.h"
#include "shell/shell_tool.h"

namespace lumivar {

// Returns the tool, whose background commands the app also stops on its own
// shutdown path.
std::shared_ptr<ShellTool> registerShellTools(Agent& agent, std::shared_ptr<FileTools> files,
                                              std::string dataDir,
                                              std::shared_ptr<LoginEnvironment> env);

}  // namespace lumivar
