#pragma once
// Where the macOS system tools and frameworks live.
//
// Every path is resolved under the platform root: "/" in the product, the
// simulated Mac in the sim flavour (compiled in), a temporary folder holding
// stand-ins in tests. No build takes the root from the environment; only
// setPlatformRootForTesting changes it.
//
// Thread safety: all functions may be called from any thread. Changing the
// root while other threads resolve paths is safe but gives them either root.

#include <string>
#include <string_view>

namespace lumivar {

// The absolute macOS path of a system tool that the shared code runs, by its
// file name ("sips", "screencapture", "open", ...), without the root. Throws
// std::invalid_argument for a name that is not in the table: a programming error.
std::string_view systemToolPath(std::string_view name);

// systemToolPath(name) under the platform root.
std::string systemTool(std::string_view name);

// Any absolute macOS path under the platform root: for the tools that one
// subsystem alone runs, named beside its code.
std::string platformPath(std::string_view absolute);

// The library of a framework by name ("CoreGraphics", "CoreFoundation",
// "ApplicationServices", "AppKit") under the platform root, for dlopen.
// Throws std::invalid_argument for any other name.
std::string frameworkPath(std::string_view name);

// The current root: the build's own root unless a test changed it.
std::string platformRoot();

// Resolves every later path under root (an absolute folder); "" or "/" restores
// the build's own root. Tests only.
void setPlatformRootForTesting(std::string root);

}  // namespace lumivar
