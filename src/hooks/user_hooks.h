#pragma once
// The hook groups of the user's own settings file, HOME/.korvel/settings.json,
// read as configuration discovery reads a settings file. It serves as the
// hook tool's discovery until the discovery of every configuration source
// (project, user, data directory, plugins) takes its place.
//
// Reads one file on each call; no state, safe from any thread.

#include <string>

#include "base/json.h"
#include "context/hook_records.h"

namespace lumivar {

inline constexpr int64_t kHookSettingsMaxBytes = 4194304;

// The groups of a settings file's "hooks" value (either the map of event
// names or an object with a single "hooks" key around it), tagged with
// source. Values of the wrong kind, hooks of another type than "command" and
// blank commands contribute nothing; a timeout is a JSON number of at least
// 1, capped at 3600 and cut to whole seconds, else 60.
void addHookGroups(HookMap& out, const json::Value& hooks, const std::string& source);

// The groups of HOME/.korvel/settings.json ("/" as HOME when it cannot be
// determined), with source "user"; empty when the file is missing, larger
// than 4 MiB or not a JSON object.
HookMap userSettingsHooks();

}  // namespace lumivar
