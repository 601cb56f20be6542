#pragma once
// The stand-ins of the simulated Mac that do more than answer from the
// configuration, all in one program (system_tools.cpp) that runs as the
// tool it is started as. Each takes the arguments after the tool's name and
// gives the exit status. Every start is recorded and the "tools" overrides
// of tool_answer.h come first.

#include <string>
#include <vector>

namespace lumivar::sim {

int launchctlMain(const std::vector<std::string>& args);  // launchctl.cpp
int dittoMain(const std::vector<std::string>& args);      // ditto.cpp
int psMain(const std::vector<std::string>& args);         // ps.cpp
int openMain(const std::vector<std::string>& args);       // open.cpp

}  // namespace lumivar::sim
