#pragma once
// The application bundle this process runs from, and starting a new copy of
// it.
//
// Thread safety: rememberStartPath once at start-up, before other threads;
// the rest from any thread.

#include <string>

namespace lumivar {

// Records how the process was started (argv[0]) and the working directory of
// that moment, from which selfExecutable makes an absolute path.
void rememberStartPath(const char* argv0);

// The running executable's absolute path with links resolved (unresolved when
// that fails); "" when the start path is unknown.
std::string selfExecutable();

// The bundle that executable lies in (".../X.app" for ".../X.app/Contents/MacOS/exe"),
// or "" when it does not lie in one.
std::string selfBundle();
// The same rule on a given executable path.
std::string bundleOfExecutable(const std::string& executable);

// Starts a new copy of the own bundle in reconnect mode (open -n BUNDLE --args
// --reconnect), not waiting for it; nothing when not run from a bundle.
void relaunchSelf();

}  // namespace lumivar
