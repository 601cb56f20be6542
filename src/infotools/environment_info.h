#pragma once
// mac_env: who and where the user is, the important folders, the shell, the
// permission settings, the screens and the developer tools on the login
// shell's PATH.
//
// Never fails with an error: a query that fails or runs past its 5 s
// deadline leaves its key out or empty. It waits for the login environment
// (shared, cached) and raises Cancelled when ctx ends meanwhile, as every
// wait for it does. The sources are read through their owners' thread-safe
// accessors; the function keeps no state.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "files/file_tools.h"
#include "hostinfo/host_facts.h"
#include "permissions/settings.h"
#include "shell/environment.h"

namespace lumivar {

// One display as the screen layer lists it, in points.
struct MonitorBox {
  bool primary = false;
  double x = 0, y = 0, width = 0, height = 0;
};

// What mac_env reports about the screens and the two privacy permissions.
// displays gives nullopt when the display list cannot be read; the checks
// never prompt. Unset members count as "cannot be read" and "not granted".
struct ScreenFacts {
  std::function<std::optional<std::vector<MonitorBox>>()> displays;
  std::function<bool()> screenRecording;
  std::function<bool()> accessibility;
};

struct EnvironmentSources {
  std::shared_ptr<Settings> settings;
  std::shared_ptr<FileTools> files;
  std::shared_ptr<LoginEnvironment> loginEnv;
  ScreenFacts screen;
};

// The Chinese text of a local ceiling, as the menu shows it.
std::string localLimitText(int cap);

// The whole result of mac_env for a job of the given scope and permission mode.
json::Value environment(const ContextPtr& ctx, const EnvironmentSources& src,
                        const std::string& scope, const std::string& mode,
                        const FactLimits& limits = {});

}  // namespace lumivar
