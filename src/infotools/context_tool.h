#pragma once
// device_context: the project folder, its instruction files, the git state
// and everything the configuration sources define, in one answer that is kept
// below the service's size limit by shrinking it step by step.
//
// Each run builds its answer from scratch (only the login environment and the
// developer-tools check are cached by their owners), so runs may overlap. The
// sources are read through their owners' thread-safe accessors. A run waits
// for the login environment and for git (5 s per command); when ctx ends it
// raises Cancelled, after killing and reaping the git command in progress.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "config/config_sources.h"
#include "engine/agent.h"
#include "engine/plan.h"
#include "hostinfo/host_facts.h"
#include "infotools/git_context.h"
#include "permissions/settings.h"
#include "shell/environment.h"

namespace lumivar {

// The service takes answers up to this size.
inline constexpr size_t kContextLimit = 1048576;
// The discovery budgets of the shrinking steps, largest first.
inline constexpr int64_t kContextBudgets[] = {524288, 131072, 32768};
inline constexpr const char* kContextNote = "配置太多，已省略部分内容。";

struct ContextSources {
  std::shared_ptr<Settings> settings;
  std::shared_ptr<LoginEnvironment> loginEnv;
  std::shared_ptr<ConfigSources> config;
  std::string dataDir;
  // The installed plugins, each {"id", "name", "version", "enabled"}, in the
  // registry's order; unset gives none.
  std::function<json::Array()> plugins;
  std::function<bool(const ContextPtr&)> developerTools = developerToolsInstalled;
  Duration gitLimit = kGitLimit;
  Duration swVersLimit = FactLimits{}.swVers;
};

// One assembly with this discovery budget; without skill files every skill's
// "files" is an empty list.
Result contextResult(const ContextPtr& ctx, const ContextSources& src, int64_t budget,
                     bool withSkillFiles);

// The marshalled result is at most kContextLimit bytes.
bool fits(const Result& r);

// The whole run: the full answer, else the shrinking steps with their note.
Result contextReport(const ContextPtr& ctx, const ContextSources& src);

ActionPlan contextPlan(ContextSources src);

void registerContextTool(Agent& agent, ContextSources src);

}  // namespace lumivar
