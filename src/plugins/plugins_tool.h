#pragma once
// "device_plugins": the planning of every action (arguments are checked here,
// before any authorization) and the run functions, which call the plugin
// manager. The manager must outlive the plans.

#include <memory>

#include "engine/job.h"
#include "engine/plan.h"
#include "plugins/plugin_manager.h"

namespace lumivar {

ActionPlan planPlugins(const std::shared_ptr<PluginManager>& plugins, const JobPtr& job);

}  // namespace lumivar
