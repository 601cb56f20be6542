#pragma once
// The user's shell and the environment that its login start-up files set up.
//
// Pure functions over the process environment and the file system; safe from
// any thread (they read SHELL and HOME, which the helper does not change).
// captureShellEnvironment blocks for at most two tries of `limit` each: a try
// that runs past its limit is killed with its whole process group, and output
// kept open by something the start-up files started is not waited for.

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"

namespace lumivar {

inline constexpr Duration kCaptureLimit = std::chrono::seconds(10);

// SHELL when it is an absolute path to an existing zsh or bash, else the
// first existing of /bin/zsh, /bin/bash, /bin/sh.
std::string ShellPath();

// The environment a login shell of the user produces (NAME=value entries,
// without _, PWD, OLDPWD and SHLVL), or the helper's own when both tries fail.
std::vector<std::string> captureShellEnvironment(Duration limit = kCaptureLimit);

// Applies the forced and default variables and extends PATH with the usual
// system folders that exist; home is the user's home folder.
void completeEnvironment(std::vector<std::string>& env, const std::string& home);

// The helper's own environment.
std::vector<std::string> ownEnvironment();

// The home folder when it is an existing directory, else "/".
std::string homeOrRoot();

}  // namespace lumivar
