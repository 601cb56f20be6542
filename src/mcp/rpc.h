#pragma once
// The JSON-RPC 2.0 texts the transports exchange with MCP servers: decoding
// one message from a server and building the messages the helper sends.
//
// Pure functions; thread-safe, nothing blocks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/transport.h"

namespace lumivar {

// A message from a server: a JSON object whose "method", when present, is
// text. Anything else does not decode. Invalid UTF-8 is repaired first (each
// run of bad bytes becomes U+FFFD), as the helper's other readers do. Only
// the method is decoded; id, params, result and error stay the text they
// arrived as, so an answer costs about its own size, whatever it holds.
std::optional<rpcMessage> decodeMessage(std::string_view text);

// The messages of a batch (a JSON array of messages), one at a time in
// order, each decoded as decodeMessage does; the text is read once. False
// when the text is no such batch: an element that is no message spoils it
// all, so what each saw counts only when the result is true.
bool decodeBatch(std::string_view text, const std::function<void(rpcMessage&&)>& each);

// An answer that decodeMessage refuses (an object without a method that is
// not JSON, or nested deeper than the JSON reader goes) but whose top-level
// "id" can still be found: that id, raw, and the message for the request it
// answers, so that the request fails at once instead of waiting for its time
// limit.
struct UnreadableAnswer {
  std::string id;
  std::string reason;
};
std::optional<UnreadableAnswer> unreadableAnswer(std::string_view text);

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
