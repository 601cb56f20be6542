#pragma once
// The git summary of the context tool: whether a folder lies inside a work
// tree, which git to run, and the root, branch, short status and recent
// commits of the repository.
//
// Plain functions; thread-safe. gitContext runs four git commands, each in
// its own process group with the given environment and a limit of its own
// (5 s); a command that runs past it is killed with its group and counts as
// failed. status runs beside branch and log, on a thread joined before the
// function returns. When ctx ends, the commands in progress are killed and
// reaped, no further one starts, and the summary is null.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace lumivar {

inline constexpr Duration kGitLimit = std::chrono::seconds(5);
// Status lines shown before the rest is only counted.
inline constexpr size_t kGitStatusLines = 50;

struct gitSummary {
  std::string root;
  std::string branch;
  std::string status;
  std::string recent;
};

json::Value gitJSON(const std::optional<gitSummary>& summary);

// Whether folder or one of the folders above it, up to "/" included, holds an
// entry named ".git" of any kind (a folder, a file of a linked work tree, a
// link).
bool insideWorkTree(const std::string& folder);

// git from the PATH of env; when that is missing or is exactly /usr/bin/git,
// systemGit only when developerTools() says the developer tools are installed
// (on a Mac without them /usr/bin/git is a shim that offers to install them),
// else "". developerTools is asked only then.
std::string gitExecutableFor(const std::string& systemGit, const std::vector<std::string>& env,
                             const std::function<bool()>& developerTools);

// At most kGitStatusLines lines of status, then a count of the lines left out.
std::string capStatus(const std::string& status);

// The summary of the repository holding folder: null when folder is empty,
// not inside a work tree, git is "" or "git rev-parse --show-toplevel" fails.
// env is the whole environment git gets (GIT_OPTIONAL_LOCKS and
// GIT_TERMINAL_PROMPT are set to 0 here).
std::optional<gitSummary> gitContext(const ContextPtr& ctx, const std::string& folder,
                                     const std::string& git, std::vector<std::string> env,
                                     Duration limit = kGitLimit);

}  // namespace lumivar
