#pragma once
// The JSON-RPC 2.0 texts the transports exchange with MCP servers: decoding
// one message from a server and building the messages the helper sends.
//
// Pure functions; thread-safe, nothing blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/transport.h"

namespace lumivar {

// A message from a server: a JSON object whose "method", when present, is
// text. Anything else does not decode.
std::optional<rpcMessage> decodeMessage(std::string_view text);

// Whether a raw "id" names a request: present, non-empty and not null.
bool hasID(std::string_view rawID);

// The id of a response as the helper numbers its requests: a base-10 64-bit
// integer; a quoted or fractional id gives nullopt.
std::optional<int64_t> numericID(std::string_view rawID);

// Whether raw params count as present: neither empty nor the JSON text null.
bool hasParams(std::string_view params);

// {"jsonrpc":"2.0","id":id,"method":method[,"params":params]}
std::string requestText(int64_t id, std::string_view method, std::string_view params);
// {"jsonrpc":"2.0","method":method[,"params":params]}
std::string notificationText(std::string_view method, std::string_view params);
// The reply to a server's request: "error" when the answer has one, else
// "result"; rawID is passed through exactly as received.
std::string replyText(std::string_view rawID, const rpcResponse& answer);

}  // namespace lumivar
