#include "base/build_info.h"

#include <cstdlib>

#include "build_sim.h"

namespace lumivar {

std::string serviceOrigin() {
#if LUMIVAR_SIM
  const char* origin = std::getenv("LUMIVAR_SIM_ORIGIN");
  return origin ? origin : "";
#else
  return ServiceOrigin;
#endif
}

}  // namespace lumivar
