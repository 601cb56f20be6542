// The MCP handshake of a pooled connection: "initialize" with the params the
// assistant sent (or the helper's own), then "notifications/initialized".
// Each connection's handshake runs once, under its own abandonable lock.

#include "base/build_info.h"
#include "base/errors.h"
#include "base/fifo_lock.h"
#include "base/text.h"
#include "mcp/manager.h"

namespace lumivar {

namespace {

constexpr std::string_view kNoInitReply = "MCP 服务器启动后没有回复 initialize";

}  // namespace

// Jobs sharing a new connection queue on initMu; the first performs the handshake and the rest
// return at the initResult check. After a failure initResult stays empty, so the handshake counts
// as not done.
Expected<void, std::string> MCPManager::initialize(const ContextPtr& ctx, Connection& conn) {
  const FIFOLockGuard held(conn.initMu, ctx);
  if (!held.owns()) throw Cancelled();
  if (!conn.initResult.empty()) return {};
  // One deadline covers both the request and the notification after it.
  const ContextPtr limited = withTimeout(ctx, options_.InitTimeout);
  Expected<rpcResponse, TransportError> r = TransportError{};
  try {
    r = conn.transport->Call(limited, "initialize", initParamsFor(conn.name));
  } catch (const Cancelled&) {
    // Only the job's own end is passed on as Cancelled; the handshake's deadline becomes a
    // message.
    if (ctx->done()) throw;
    r = TransportError{std::string(kNoInitReply)};
  }
  if (ctx->done()) throw Cancelled();
  if (!r.ok()) return timedOut(limited, ctx) ? std::string(kNoInitReply) : r.error().message;
  if (!r->Error.empty() && r->Error != "null") {
    return "MCP 服务器拒绝了 initialize：" + OneLine(r->Error, 300);
  }
  // Never stored empty, because empty stands for a handshake still to be made.
  conn.initResult = r->Result.empty() ? "{}" : r->Result;
  try {
    (void)conn.transport->Notify(limited, "notifications/initialized", "");
  } catch (const Cancelled&) {
    // A time-out here is ignored: the server has already accepted the handshake.
    if (ctx->done()) throw;
  }
  return {};
}

std::string MCPManager::initParamsFor(const std::string& name) const {
  std::string stored;
  {
    MutexLock g(mu_);
    if (auto it = initParams_.find(name); it != initParams_.end()) stored = it->second;
  }
  // Nothing stored, or text that is no object, gives an empty object and so the helper's own
  // params.
  std::optional<json::Value> parsed = json::tryParse(stored);
  json::Value params = parsed && parsed->isObject() ? std::move(*parsed) : json::Value::object();
  if (!params.find("protocolVersion")) {
    params.set("protocolVersion", "2025-06-18");
    params.set("capabilities", json::Value::object());
    params.set("clientInfo",
               json::Value::record({{"name", "lumivar-helper"}, {"version", Version}}));
  }
  // Replaces the capabilities the assistant sent, because the helper itself answers the server's
  // requests.
  params.set("capabilities",
             json::Value::record({{"roots", json::Value::record({{"listChanged", false}})}}));
  return json::marshal(params);
}

}  // namespace lumivar
