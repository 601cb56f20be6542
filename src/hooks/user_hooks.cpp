/*
 * Turns the JSON of a settings file into hook groups by event name, dropping what has the wrong
 * shape instead of reporting it. userSettingsHooks reads the file and hands its "hooks" value to
 * addHookGroups, which appends to the map it is given, so several sources can be gathered by
 * successive calls.
 */
#include "hooks/user_hooks.h"

#include <algorithm>
#include <cmath>

#include "base/json_file.h"
#include "base/text.h"
#include "shell/environment.h"

namespace lumivar {

namespace {

int hookTimeout(const json::Value* v) {
  if (!v || !v->isNumber()) return 60;
  const std::optional<double> seconds = v->toDouble();
  // Negated so that NaN, which fails every comparison, gets 60 as well.
  if (!seconds || !(*seconds >= 1)) return 60;
  // The cap comes before the cast, as a double beyond the range of int must not be converted.
  return static_cast<int>(std::min(*seconds, 3600.0));
}

}  // namespace

void addHookGroups(HookMap& out, const json::Value& hooks, const std::string& source) {
  const json::Value* events = &hooks;
  if (const json::Value* inner = hooks.find("hooks"); inner && inner->isObject()) events = inner;
  const json::Object* byEvent = events->asObject();
  if (!byEvent) return;  // decoded files give sorted objects: events in byte order
  for (const auto& [event, groups] : *byEvent) {
    const json::Array* list = groups.asArray();
    if (!list) continue;
    for (const json::Value& item : *list) {
      if (!item.isObject()) continue;
      hookGroup group;
      group.Source = source;
      if (const json::Value* m = item.find("matcher"); m && m->asString())
        group.Matcher = *m->asString();
      const json::Value* commands = item.find("hooks");
      if (!commands || !commands->asArray()) continue;
      for (const json::Value& c : *commands->asArray()) {
        const json::Value* type = c.find("type");
        const json::Value* command = c.find("command");
        if (!type || !type->asString() || *type->asString() != "command") continue;
        if (!command || !command->asString()) continue;
        if (trimUnicodeWhiteSpace(*command->asString()).empty()) continue;
        group.Hooks.push_back({"command", *command->asString(), hookTimeout(c.find("timeout"))});
      }
      // The event's key is created only here, so an event without a usable hook is absent from the
      // map.
      if (!group.Hooks.empty()) out[event].push_back(std::move(group));
    }
  }
}

HookMap userSettingsHooks() {
  HookMap out;
  const std::string home = homeOrRoot();
  auto file =
      readJSONFile((home == "/" ? "" : home) + "/.korvel/settings.json", kHookSettingsMaxBytes);
  if (!file.ok()) return out;
  if (const json::Value* hooks = file.value().find("hooks")) addHookGroups(out, *hooks, "user");
  return out;
}

}  // namespace lumivar
