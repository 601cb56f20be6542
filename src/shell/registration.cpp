/*
 * Creates one ShellTool and connects it to the agent's tool calls and shutdown.
 */
#include "shell/registration.h"

namespace lumivar {

std::shared_ptr<ShellTool> registerShellTools(Agent& agent, std::shared_ptr<FileTools> files,
                                              std::string dataDir,
                                              std::shared_ptr<LoginEnvironment> env) {
  auto shell = std::make_shared<ShellTool>(std::move(files), std::move(dataDir), std::move(env));
  // Both lambdas share ownership, so the tool stays alive while the agent holds either.
  agent.registerTool("mac_bash", [shell](const JobPtr& j) { return shell->PlanBash(j); });
  agent.onShutdown.push_back([shell] { shell->StopBackground(); });
  return shell;
}

}  // namespace lumivar
