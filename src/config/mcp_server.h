#pragma once
// MCP server definitions as the configuration files give them, after the
// rules every definition must pass (a known transport type, a command for
// stdio, a URL otherwise), and their fingerprint: the JSON text of the fields
// that describe the connection, so that a pooled connection can tell whether
// its definition changed.
//
// Plain values and pure functions; thread-safe, nothing blocks.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace lumivar {

struct MCPServer {
  std::string Name;  // the key it was defined under; never written
  std::string Type;  // "stdio", "http" or "sse"
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Source;  // the configuration source's name
  std::string Root;    // the plugin's folder, empty outside plugins; never written
};

// The written fields in order ("type", "command", "args", "env", "url",
// "headers", "source"), empty ones left out except type and source.
json::Value serverJSON(const MCPServer& server);
// The JSON text of serverJSON (map keys in ascending order).
std::string fingerprint(const MCPServer& server);

// The text values of a non-empty object, each with the plugin root put in;
// other members are dropped. Anything else gives an empty map.
std::map<std::string, std::string> stringMap(const json::Value* value, const std::string& root);

// One definition from a server map; nullopt when it breaks a rule.
std::optional<MCPServer> parseServer(const std::string& name, const json::Value& definition,
                                     const std::string& sourceName, const std::string& pluginRoot);

}  // namespace lumivar
