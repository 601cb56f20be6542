#pragma once
// Installing the helper into the user's own Applications folder, registering
// its launch agent, and stopping a copy that runs already.
//
// Everything stays in the user's domain. Each system tool runs under its own
// deadline (ditto 60 s, xattr 20 s, launchctl 15 s, ps 5 s), so a hanging
// tool cannot hold the start-up; ending ctx ends the waits early.
//
// Thread safety: no shared state; called from the start-up path or the
// uninstaller, one call at a time.

#include <sys/types.h>

#include <string>

#include "base/context.h"

namespace lumivar {

inline constexpr Duration kDittoLimit = std::chrono::seconds(60);
inline constexpr Duration kXattrLimit = std::chrono::seconds(20);
inline constexpr Duration kPsLimit = std::chrono::seconds(5);

// Where this user's installation lives and what runs now.
struct Installation {
  std::string home;           // the home folder, "/" when unknown
  std::string dataDirectory;  // the helper's data directory (its lock file)
  std::string executable;     // the running executable, "" when unknown
  uid_t uid = 0;
};
// This process's: homeDirectory(), selfExecutable(), getuid().
Installation currentInstallation(const std::string& dataDirectory);

// home/Applications/Lumivar Helper.app and its Contents/MacOS/lumivar-helper.
std::string installedBundle(const Installation& at);
std::string installedExecutable(const Installation& at);

// The running executable lies in the installed bundle (paths cleaned, letter
// case ignored).
bool runningInstalled(const Installation& at);

// Stops any installed copy, copies the own bundle into place (when it is not
// the installed one already) and writes the launch agent's file, without
// starting it. The executable the agent will run; "" only when the agent's
// file could not be written (or no executable is known). A failed copy
// registers the running executable instead.
std::string Install(const ContextPtr& ctx, const Installation& at);

// Unloads the agent, then ends the helper named in the data directory's lock
// file: only a live process other than this one whose command is the
// helper's (ps), with SIGTERM, up to 3 s to go, then SIGKILL.
void stopInstalledHelper(const ContextPtr& ctx, const Installation& at);

}  // namespace lumivar
