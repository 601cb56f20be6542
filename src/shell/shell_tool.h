#pragma once
// "mac_bash": runs the assistant's command line in the user's shell with the
// login environment, in the scope's working directory, in the foreground with
// a time limit or in the background with a log file.
//
// One ShellTool lives as long as the agent; it must outlive the plans it makes
// and is thread-safe. A foreground command always ends before its run returns
// (by itself, at its time limit or when the job is cancelled: its process
// group is stopped). Background commands outlive their jobs; StopBackground
// (also run by the destructor) stops them and waits for their watchers, a few
// seconds at most. Every child gets the shared login environment; waiting for
// its capture ends with the job's context.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/process.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "files/file_tools.h"
#include "shell/environment.h"
#include "shell/leftovers.h"

namespace lumivar {

inline constexpr size_t kOutputHalf = 15000;
inline constexpr int kMaxBackground = 8;
inline constexpr int64_t kLogCap = 20971520;  // 20 MiB

class ShellTool {
 public:
  // dataDir holds the "logs" folder of background commands; empty refuses
  // them. env is the shared login environment; a private one when null.
  ShellTool(std::shared_ptr<FileTools> files, std::string dataDir,
            std::shared_ptr<LoginEnvironment> env = nullptr);
  ~ShellTool();
  ShellTool(const ShellTool&) = delete;
  ShellTool& operator=(const ShellTool&) = delete;

  // "mac_bash": command, timeout (1000..600000 ms, default 120000),
  // run_in_background.
  ActionPlan PlanBash(const JobPtr& job) const;

  // The user's shell running the script, login environment, dir (or home, or
  // "/"), empty standard input, a session (and process group) of its own. Raises Cancelled when
  // ctx ends while the environment is being captured.
  ProcessOptions command(const ContextPtr& ctx, const std::string& scriptPath,
                         const std::string& dir) const;

  // A foreground command. Raises ToolError (io_error, start_failed) or
  // Cancelled when ctx ends before the command does. Whatever the command
  // left running is stopped once the shell has exited (GroupLeftovers: TERM
  // at once, KILL 300 ms later, after the result is back); the result's
  // "note" then says so and points to run_in_background.
  Result run(const ContextPtr& ctx, const std::string& scope, const std::string& command,
             Duration limit) const;

  // Starts a background command and returns at once. Raises ToolError
  // (too_many_background, io_error, start_failed), or Cancelled when ctx ends
  // before the command has started.
  Result startBackground(const ContextPtr& ctx, const std::string& scope,
                         const std::string& command) const;

  // Stops every background command still running and forgets them all.
  void StopBackground();

 private:
  struct BackgroundCommand;

  const std::shared_ptr<FileTools> files_;
  const std::string dataDir_;
  const std::shared_ptr<LoginEnvironment> env_;

  mutable Mutex mu_;
  mutable std::vector<std::unique_ptr<BackgroundCommand>> background_ GUARDED_BY(mu_);
  mutable int starting_ GUARDED_BY(mu_) = 0;  // slots taken by starts in progress

  // What foreground commands leave in their groups; killed at once when the
  // tool goes away.
  mutable GroupLeftovers leftovers_;
};

}  // namespace lumivar
