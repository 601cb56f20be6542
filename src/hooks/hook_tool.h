#pragma once
// "device_hook": the service announces an event of the assistant's work; the
// user's hooks configured for it run at once, in parallel, through the user's
// shell with the event's payload on standard input, and each one's exit code
// and output come back.
//
// One HookTool lives as long as the agent and is thread-safe; it must outlive
// the plans it makes. Every hook ends before runHooks returns: by itself, at
// its own time limit or when the job is cancelled (its process group is
// stopped, TERM then KILL 300 ms later). What a hook leaves running in its
// group after its shell exited is stopped the same way right after the
// result is taken; the destructor kills such leftovers at once and reaps them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "config/hook_records.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "permissions/settings.h"
#include "shell/environment.h"
#include "shell/leftovers.h"

namespace lumivar {

inline constexpr size_t kHookOutputLimit = 65536;

// Finds the hook groups of every configuration source, read afresh on each
// call; never fails (what cannot be read contributes nothing).
using DiscoverHooks = std::function<HookMap(const ContextPtr&)>;

// One hook to run: from its group the source and the plugin folder (empty
// outside plugins), from the hook the command and its limit in seconds.
struct hookTask {
  std::string source;
  std::string command;
  std::string root;
  int timeout = 60;
};

class HookTool {
 public:
  struct Options {
    // The shell that runs each command with -c; ShellPath when empty.
    std::function<std::string()> shellPath{};
  };

  // settings gives the project folder hooks run in; env the shared login
  // environment (a private one when null).
  HookTool(std::shared_ptr<Settings> settings, std::shared_ptr<LoginEnvironment> env,
           DiscoverHooks discover, Options options);
  HookTool(std::shared_ptr<Settings> settings, std::shared_ptr<LoginEnvironment> env,
           DiscoverHooks discover)
      : HookTool(std::move(settings), std::move(env), std::move(discover), Options{}) {}
  HookTool(const HookTool&) = delete;
  HookTool& operator=(const HookTool&) = delete;

  // "device_hook": event (one of the hook events), tool_names, payload.
  ActionPlan PlanHook(const JobPtr& job) const;

  // Runs the hooks the event selects and returns {"ok": true, "results": [...]}
  // in the order of the groups and their hooks. Raises Cancelled when ctx
  // ends before every hook has finished (all of them are stopped first).
  Result runHooks(const ContextPtr& ctx, const std::string& event,
                  const std::vector<std::string>& toolNames, const json::Value& payload) const;

 private:
  // The folder hooks run in: the project folder when it exists, else home.
  std::string hookFolder() const;
  // One hook's result object, with the login environment and the folder the
  // event's hooks share; never raises. A hook cut short by ctx reports
  // exit_code -1.
  json::Value runHook(const ContextPtr& ctx, const std::string& payload, const hookTask& task,
                      const std::vector<std::string>& loginEnv, const std::string& folder) const;

  const std::shared_ptr<Settings> settings_;
  const std::shared_ptr<LoginEnvironment> env_;
  const DiscoverHooks discover_;
  const Options options_;

  // What hooks leave in their groups once their shells have exited.
  mutable GroupLeftovers leftovers_;
};

}  // namespace lumivar
