#pragma once
// What a connected run chose at start-up, handed to everything it builds:
// no process-wide value decides behaviour.

#include <memory>
#include <string>

#include "permissions/settings.h"
#include "plugins/github_hosts.h"
#include "ui/ui.h"

namespace lumivar {

struct RunChoices {
  // The headless UI; the computer tool then refuses the screen and the
  // input system.
  bool headless = false;
  GitHubHosts github{};
};

// Local test mode's choices from the values of LUMIVAR_HEADLESS and
// LUMIVAR_TEST_GITHUB (null when unset): exactly "1" is headless; a loopback
// http origin replaces both GitHub hosts, anything else is ignored.
RunChoices localTestChoices(const char* headless, const char* github);

// The UI for the run: the headless UI, or the menu bar (then also the
// process's active menu bar) showing settings and opening site.
std::shared_ptr<AppUI> makeAppUI(const RunChoices& choices, std::shared_ptr<Settings> settings,
                                 const std::string& site);

}  // namespace lumivar
