#pragma once
// Registers the computer family with the agent: "mac_computer".

#include <memory>

#include "computer/computer_tool.h"
#include "engine/agent.h"

namespace lumivar {

std::shared_ptr<ComputerTool> registerComputerTools(Agent& agent,
                                                    ComputerTool::Platform platform = {});

}  // namespace lumivar
