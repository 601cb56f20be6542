#include "install/launch_agent.h"

#include <cstdlib>
#include <string_view>

namespace lumivar {

bool isAgentServiceName(const char* serviceName) {
  return serviceName && std::string_view(serviceName) == AgentLabel;
}

bool runByLaunchAgent() { return isAgentServiceName(std::getenv("XPC_SERVICE_NAME")); }

}  // namespace lumivar
