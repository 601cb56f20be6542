// Hook groups and MCP server maps of one source, and the JSON form of the
// entries.

#include <cstdlib>

#include "base/text.h"
#include "config/config_text.h"
#include "config/discovery.h"

namespace lumivar {

namespace {

constexpr int kDefaultHookTimeout = 60;
constexpr int kMaxHookTimeout = 3600;

int hookTimeout(const json::Value* v) {
  const json::Number* n = v ? v->asNumber() : nullptr;
  if (!n) return kDefaultHookTimeout;
  const std::optional<double> d = v->toDouble();
  // Only a number too large for a double has no value here; it is over the cap.
  if (!d) return n->text.starts_with("-") ? kDefaultHookTimeout : kMaxHookTimeout;
  if (*d < 1) return kDefaultHookTimeout;
  return *d >= kMaxHookTimeout ? kMaxHookTimeout : static_cast<int>(*d);
}

}  // namespace

void discovery::addHooks(const configSource& src, const json::Value& value) {
  const json::Value* events = &value;
  if (const json::Value* inner = value.find("hooks"); inner && inner->isObject()) events = inner;
  for (const auto& [event, groups] : objectMembers(*events)) {
    const json::Array* list = groups->asArray();
    if (!list) continue;
    for (const json::Value& g : *list) {
      if (!g.isObject()) continue;
      hookGroup group;
      if (const json::Value* m = g.find("matcher"); m && m->asString())
        group.Matcher = *m->asString();
      group.Source = src.name;
      group.Root = src.pluginRoot;
      const json::Value* items = g.find("hooks");
      const json::Array* commands = items ? items->asArray() : nullptr;
      if (!commands) continue;
      for (const json::Value& c : *commands) {
        const json::Value* type = c.find("type");
        const json::Value* command = c.find("command");
        if (!type || !type->asString() || *type->asString() != "command") continue;
        if (!command || !command->asString()) continue;
        if (trimUnicodeWhiteSpace(*command->asString()).empty()) continue;
        group.Hooks.push_back({"command", replaceRoot(*command->asString(), src.pluginRoot),
                               hookTimeout(c.find("timeout"))});
      }
      if (!group.Hooks.empty()) hooks[std::string(event)].push_back(std::move(group));
    }
  }
}

void discovery::addServers(const configSource& src, const json::Value& object) {
  const json::Value* map = object.find("mcpServers");
  if (!map || !map->isObject()) {
    // Plugins may give the server map without its wrapper; other sources may not.
    if (src.pluginRoot.empty()) return;
    map = &object;
  }
  for (const auto& [name, definition] : objectMembers(*map)) {
    if (stopped()) return;
    const std::string key(name);
    std::optional<MCPServer> s = parseServer(key, *definition, src.name, src.pluginRoot);
    if (s && take("mcp:" + key)) servers.push_back(std::move(*s));
  }
}

json::Value skillJSON(const skillEntry& e) {
  json::Record r{{"name", e.name}, {"source", e.source}, {"dir", e.dir}, {"skill_md", e.skillMd}};
  r.emplace_back("files", json::Value(json::Array(e.files.begin(), e.files.end())));
  if (e.truncated) r.emplace_back("truncated", true);
  return json::Value::record(std::move(r));
}

json::Value docJSON(const docEntry& e) {
  json::Record r{{"name", e.name}, {"source", e.source}, {"path", e.path}, {"content", e.content}};
  if (e.truncated) r.emplace_back("truncated", true);
  return json::Value::record(std::move(r));
}

json::Value hookMapJSON(const HookMap& hooks) {
  json::Object out;
  for (const auto& [event, groups] : hooks) {
    json::Array list;
    for (const hookGroup& g : groups) {
      json::Array commands;
      for (const hookCommand& c : g.Hooks) {
        commands.push_back(json::Value::record(
            {{"type", c.Type}, {"command", c.Command}, {"timeout", c.Timeout}}));
      }
      list.push_back(json::Value::record({{"matcher", g.Matcher},
                                          {"source", g.Source},
                                          {"root", g.Root},
                                          {"hooks", json::Value(std::move(commands))}}));
    }
    out.emplace(event, json::Value(std::move(list)));
  }
  return json::Value(std::move(out));
}

}  // namespace lumivar
