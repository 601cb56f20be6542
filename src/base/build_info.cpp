#include "base/build_info.h"

#include <cstdlib>

#include "build_sim.h"

namespace lumivar {

std::string serviceOrigin() {
#if LUMIVAR_SIM
  const char* origin = std::getenv("LUMIVAR_SIM_ORIGIN");
  // A null pointer must not reach std::string.
  return origin ? origin : "";
#else
  return ServiceOrigin;
#endif
}

std::optional<std::chrono::seconds> simPairingWait() {
#if LUMIVAR_SIM
  const char* text = std::getenv("LUMIVAR_SIM_PAIRING_WAIT");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds < 1 || seconds > 300) return std::nullopt;
  return std::chrono::seconds(seconds);
#else
  return std::nullopt;
#endif
}

}  // namespace lumivar
