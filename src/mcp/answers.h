#pragma once
// What the helper answers to the requests an MCP server sends to it: "ping"
// and "roots/list" (the project folder as a file:// URL).
//
// Pure functions; thread-safe, nothing blocks.

#include <string>
#include <string_view>

#include "mcp/transport.h"

namespace lumivar {

// The helper's reply to a server's request: "ping" gets {}, "roots/list" the
// project folder (or nothing), everything else error -32601.
rpcResponse answerServerFor(const std::string& projectFolder, std::string_view method);

// file:// URL of a folder, its path escaped as URL paths are.
std::string fileURL(const std::string& folder);

}  // namespace lumivar
