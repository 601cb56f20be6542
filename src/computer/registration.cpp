/*
 * Creates the computer tool and registers its Plan as "mac_computer"; the handler shares ownership
 * with the returned pointer.
 */
#include "computer/registration.h"

namespace lumivar {

std::shared_ptr<ComputerTool> registerComputerTools(Agent& agent, ComputerTool::Platform platform) {
  auto computer = std::make_shared<ComputerTool>(std::move(platform));
  agent.registerTool("mac_computer", [computer](const JobPtr& j) { return computer->Plan(j); });
  return computer;
}

}  // namespace lumivar
