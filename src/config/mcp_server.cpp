#include "config/mcp_server.h"

#include "base/path_text.h"
#include "config/config_text.h"

namespace lumivar {

namespace {

std::string textMember(const json::Value& object, std::string_view key, const std::string& root) {
  const json::Value* v = object.find(key);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? replaceRoot(*s, root) : std::string();
}

json::Value mapJSON(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.emplace(k, json::Value(v));
  return json::Value(std::move(o));
}

}  // namespace

json::Value serverJSON(const MCPServer& s) {
  json::Record r;
  r.emplace_back("type", s.Type);
  if (!s.Command.empty()) r.emplace_back("command", s.Command);
  if (!s.Args.empty()) {
    json::Array args(s.Args.begin(), s.Args.end());
    r.emplace_back("args", json::Value(std::move(args)));
  }
  if (!s.Env.empty()) r.emplace_back("env", mapJSON(s.Env));
  if (!s.URL.empty()) r.emplace_back("url", s.URL);
  if (!s.Headers.empty()) r.emplace_back("headers", mapJSON(s.Headers));
  r.emplace_back("source", s.Source);
  return json::Value::record(std::move(r));
}

std::string fingerprint(const MCPServer& server) { return json::marshal(serverJSON(server)); }

std::map<std::string, std::string> stringMap(const json::Value* value, const std::string& root) {
  std::map<std::string, std::string> out;
  if (!value) return out;
  for (const auto& [k, v] : objectMembers(*value)) {
    if (const std::string* s = v->asString()) out.emplace(k, replaceRoot(*s, root));
  }
  return out;
}

std::optional<MCPServer> parseServer(const std::string& name, const json::Value& definition,
                                     const std::string& sourceName, const std::string& pluginRoot) {
  if (!definition.isObject()) return std::nullopt;
  MCPServer s;
  s.Name = name;
  s.Command = textMember(definition, "command", pluginRoot);
  s.URL = textMember(definition, "url", pluginRoot);
  std::string type = lowerCase(textMember(definition, "type", pluginRoot));
  if (type.empty()) {
    type = !s.Command.empty() ? "stdio" : !s.URL.empty() ? "http" : "";
  } else if (type == "streamablehttp" || type == "streamable-http") {
    type = "http";
  } else if (type != "stdio" && type != "http" && type != "sse") {
    return std::nullopt;
  }
  if (type == "stdio" ? s.Command.empty() : s.URL.empty()) return std::nullopt;
  s.Type = std::move(type);
  if (const json::Value* args = definition.find("args")) {
    if (const json::Array* list = args->asArray()) {
      for (const json::Value& a : *list) {
        if (const std::string* t = a.asString()) s.Args.push_back(replaceRoot(*t, pluginRoot));
      }
    }
  }
  s.Env = stringMap(definition.find("env"), pluginRoot);
  s.Headers = stringMap(definition.find("headers"), pluginRoot);
  s.Source = sourceName;
  s.Root = pluginRoot;
  return s;
}

}  // namespace lumivar
