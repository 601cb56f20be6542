#pragma once
// Build settings and the few process-wide values fixed during start-up.
// The latter are written once by the entry point before any other thread
// starts and only read afterwards.

#include <string>

#ifndef LUMIVAR_SERVICE_ORIGIN
#define LUMIVAR_SERVICE_ORIGIN "https://lumivar.com/"
#endif
#ifndef LUMIVAR_FLAVOUR
#define LUMIVAR_FLAVOUR "helper"
#endif
#ifndef LUMIVAR_AGENT_LABEL
#define LUMIVAR_AGENT_LABEL "com.lumivar.helper"
#endif

namespace lumivar {

inline constexpr const char* ServiceOrigin = LUMIVAR_SERVICE_ORIGIN;
inline constexpr const char* Version = "13.0.0";
inline constexpr int ProtocolVersion = 13;
inline constexpr const char* Flavour = LUMIVAR_FLAVOUR;
inline constexpr const char* AgentLabel = LUMIVAR_AGENT_LABEL;
inline constexpr const char* BuildOS = "darwin";
inline constexpr const char* BuildArch = "amd64";

// The service origin of a normal start: ServiceOrigin, except in the
// simulated-Mac flavour, which reads LUMIVAR_SIM_ORIGIN ("" when unset).
std::string serviceOrigin();

struct ProcessSettings {
  bool headlessMode = false;
  std::string ArchiveBaseURL = "https://codeload.github.com";
  std::string RawBaseURL = "https://raw.githubusercontent.com";
};
ProcessSettings& processSettings();

}  // namespace lumivar
