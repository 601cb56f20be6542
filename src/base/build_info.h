#pragma once
// Build settings. What a run chooses at start-up (headless or not, where
// plugins are downloaded from) is passed down from the entry point, never
// kept here.

#include <chrono>
#include <optional>
#include <string>

#ifndef LUMIVAR_SERVICE_ORIGIN
#define LUMIVAR_SERVICE_ORIGIN "https://lumivar.com/"
#endif
#ifndef LUMIVAR_FLAVOUR
#define LUMIVAR_FLAVOUR "helper"
#endif

namespace lumivar {

inline constexpr const char* ServiceOrigin = LUMIVAR_SERVICE_ORIGIN;
inline constexpr const char* Version = "13.0.0";
inline constexpr int ProtocolVersion = 13;
inline constexpr const char* Flavour = LUMIVAR_FLAVOUR;
// The product is a macOS program; builds elsewhere stand in for it.
inline constexpr const char* BuildOS = "darwin";
// The processor the compiler built for, named as the service knows them.
#if defined(__x86_64__)
inline constexpr const char* BuildArch = "amd64";
#elif defined(__aarch64__) || defined(__arm64__)
inline constexpr const char* BuildArch = "arm64";
#else
#error "a processor the helper is not built for"
#endif

// The service origin of a normal start: ServiceOrigin, except in the
// simulated-Mac flavour, which reads LUMIVAR_SIM_ORIGIN ("" when unset).
std::string serviceOrigin();

// The sim flavour's tests shorten the normal start's wait for the browser
// with LUMIVAR_SIM_PAIRING_WAIT (whole seconds, 1 to 300); nullopt when it is
// unset or not a number, and always in every other build.
std::optional<std::chrono::seconds> simPairingWait();

}  // namespace lumivar
