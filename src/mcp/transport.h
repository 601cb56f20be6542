#pragma once
// What every MCP transport offers the manager: one connection to one server.
//
// Lifetime: owned by the manager's pooled connection; Close may be called more
// than once and from any thread, and ends every Call still waiting with a
// failure. Thread safety: Call and Notify may run concurrently from several
// jobs; a transport numbers its own requests. Call and Notify raise Cancelled
// when ctx ends first (after telling the server, where the protocol can).

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/expected.h"

namespace lumivar {

// A server's answer to one request: raw JSON texts, either may be empty.
struct rpcResponse {
  std::string Result;
  std::string Error;
};

// One decoded message from a server. A message with a method and a non-null
// id is a request from the server; with a method and no (or a null) id a
// notification; without a method a response.
struct rpcMessage {
  std::string ID;  // raw JSON; empty when absent
  std::string Method;
  std::string Params;  // raw JSON members; empty when absent
  std::string Result;
  std::string Error;
};

// Why a transport call failed. sessionExpired marks the HTTP transport's
// "MCP 会话已过期" (the manager then reconnects once); message is the text
// shown after "MCP 服务器不可用：".
struct TransportError {
  std::string message;
  bool sessionExpired = false;
};

inline constexpr std::string_view kSessionExpiredText = "MCP 会话已过期";

class mcpTransport {
 public:
  virtual ~mcpTransport() = default;
  // False once the transport is known dead.
  virtual bool Alive() = 0;
  // Sends a request with a fresh id of the transport's own and waits for its
  // answer. params is raw JSON; empty or "null" means no "params" member.
  virtual Expected<rpcResponse, TransportError> Call(const ContextPtr& ctx, std::string_view method,
                                                     std::string_view params) = 0;
  // Ends the transport; may take seconds; safe to call more than once.
  virtual void Close() = 0;
  // Sends a notification.
  virtual Expected<void, TransportError> Notify(const ContextPtr& ctx, std::string_view method,
                                                std::string_view params) = 0;
  // Recent diagnostic output of the server, or empty.
  virtual std::string Stderr() = 0;
};

// The helper's reply to a request a server sends it ("ping", "roots/list",
// anything else refused with -32601): a raw JSON result or error object.
// Supplied by the manager to every transport it opens.
using AnswerServer = std::function<rpcResponse(std::string_view method)>;

}  // namespace lumivar
