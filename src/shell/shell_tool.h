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
// seconds at most. Environment() may block for two capture tries (10 s each)
// while it refreshes its five-minute cache; concurrent callers wait for it.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "files/file_tools.h"
#include "shell/environment.h"

namespace lumivar {

inline constexpr size_t kOutputHalf = 15000;
inline constexpr int kMaxBackground = 8;
inline constexpr int64_t kLogCap = 20971520;  // 20 MiB
inline constexpr Duration kEnvironmentTTL = std::chrono::seconds(300);

class ShellTool {
 public:
  // dataDir holds the "logs" folder of background commands; empty refuses
  // them. captureLimit bounds each environment capture try.
  ShellTool(std::shared_ptr<FileTools> files, std::string dataDir,
            Duration captureLimit = kCaptureLimit);
  ~ShellTool();
  ShellTool(const ShellTool&) = delete;
  ShellTool& operator=(const ShellTool&) = delete;

  // "mac_bash": command, timeout (1000..600000 ms, default 120000),
  // run_in_background.
  ActionPlan PlanBash(const JobPtr& job) const;

  // The login environment with the helper's additions, cached for 5 minutes.
  std::shared_ptr<const std::vector<std::string>> Environment() const;

  // The user's shell running the script, login environment, dir (or home, or
  // "/"), empty standard input, its own process group.
  ProcessOptions command(const std::string& scriptPath, const std::string& dir) const;

  // A foreground command. Raises ToolError (io_error, start_failed) or
  // Cancelled when ctx ends before the command does.
  Result run(const ContextPtr& ctx, const std::string& scope, const std::string& command,
             Duration limit) const;

  // Starts a background command and returns at once. Raises ToolError
  // (too_many_background, io_error, start_failed).
  Result startBackground(const std::string& scope, const std::string& command) const;

  // Stops every background command still running and forgets them all.
  void StopBackground();

 private:
  struct BackgroundCommand;

  const std::shared_ptr<FileTools> files_;
  const std::string dataDir_;
  const Duration captureLimit_;

  mutable std::mutex mu_;  // guards background_ and starting_
  mutable std::vector<std::unique_ptr<BackgroundCommand>> background_;
  mutable int starting_ = 0;  // slots taken by starts in progress

  mutable std::mutex envMu_;  // guards the cache; held during a capture
  mutable std::shared_ptr<const std::vector<std::string>> env_;
  mutable Clock::time_point envTaken_{};
};

}  // namespace lumivar
