// Relaying one message of the assistant to a server: finding its
// definition, a pooled connection (retried once when the session expired),
// the request or notification with its time limit, and the job's result.

#include <algorithm>

#include "base/errors.h"
#include "base/scope_exit.h"
#include "mcp/manager.h"

namespace lumivar {

namespace {

constexpr std::string_view kNoReply = "MCP 服务器 10 分钟没有回复";

Result okResult(json::Value response) {
  return json::Value::record({{"ok", true}, {"response", std::move(response)}});
}

// "ok" false, "code" "mcp_unavailable", "error" "MCP 服务器不可用：" + error,
// "stderr" (always present).
Result mcpFailure(std::string_view error, std::string_view stderrText) {
  return json::Value::record({{"ok", false},
                              {"code", "mcp_unavailable"},
                              {"error", "MCP 服务器不可用：" + std::string(error)},
                              {"stderr", std::string(stderrText)}});
}

}  // namespace

Result MCPManager::forward(const ContextPtr& ctx, const std::string& server,
                           const std::string& method, const json::Value& id, bool withID,
                           const std::string& params) {
  const std::vector<MCPServer> servers = discover_(ctx);
  if (ctx->done()) throw Cancelled();
  auto def = std::find_if(servers.begin(), servers.end(),
                          [&](const MCPServer& s) { return s.Name == server; });
  if (def == servers.end()) {
    return failureResult("not_found", "这台电脑上没有名为 " + server + " 的 MCP 服务器。");
  }
  if (def->Type == "sse") {
    return failureResult("unsupported",
                         "旧式 SSE 型 MCP 服务器不受支持，请改用 http（Streamable HTTP）型。");
  }
  if (method == "initialize") {
    MutexLock g(mu_);
    initParams_[server] = params;
  }
  for (int attempt = 0;; ++attempt) {
    auto taken = connection(ctx, *def);
    if (!taken.ok()) {
      if (ctx->done()) throw Cancelled();
      const ConnectFailure& f = taken.error();
      return mcpFailure(f.message, f.transport ? f.transport->Stderr() : std::string());
    }
    const std::shared_ptr<Connection>& conn = *taken;
    Sent s;
    {
      ScopeExit released([&] { release(*conn); });
      s = send(ctx, *conn, method, id, withID, params);
    }
    // An expired session is over: the next attempt (or job) opens a new one.
    if (s.retry) drop(conn);
    if (s.retry && attempt == 0) continue;
    if (method == "tools/list" && s.rawResult) saveHints(server, *s.rawResult);
    return std::move(s.result);
  }
}

MCPManager::Sent MCPManager::send(const ContextPtr& ctx, Connection& conn,
                                  const std::string& method, const json::Value& id, bool withID,
                                  const std::string& params) {
  auto response = [&](const char* key, std::string raw) {
    // Built member by member: a braced list would copy the answer's text.
    json::Record r;
    r.reserve(3);
    r.emplace_back("jsonrpc", "2.0");
    r.emplace_back("id", id);
    r.emplace_back(key, json::Raw{std::move(raw)});
    return json::Value::record(std::move(r));
  };
  if (method == "initialize") return {okResult(response("result", conn.initResult))};

  const ContextPtr limited = withTimeout(ctx, options_.RequestTimeout);
  auto failed = [&](const TransportError& e) {
    const std::string text = timedOut(limited, ctx) ? std::string(kNoReply) : e.message;
    return Sent{mcpFailure(text, conn.transport->Stderr()), e.sessionExpired};
  };
  if (withID) {
    Expected<rpcResponse, TransportError> r = TransportError{};
    try {
      r = conn.transport->Call(limited, method, params);
    } catch (const Cancelled&) {
      if (ctx->done()) throw;
      r = TransportError{std::string(kNoReply)};
    }
    if (ctx->done()) throw Cancelled();
    if (!r.ok()) return failed(r.error());
    if (r->Error.empty() || r->Error == "null") {
      std::string raw = r->Result.empty() ? "{}" : std::move(r->Result);
      // Only a listing is read again; any other answer is passed on uncopied.
      std::optional<std::string> listing;
      if (method == "tools/list") listing = raw;
      return {okResult(response("result", std::move(raw))), false, std::move(listing)};
    }
    return {okResult(response("error", std::move(r->Error)))};
  }
  if (method == "notifications/initialized") return {okResult(nullptr)};
  Expected<void, TransportError> r;
  try {
    r = conn.transport->Notify(limited, method, params);
  } catch (const Cancelled&) {
    if (ctx->done()) throw;
    r = TransportError{std::string(kNoReply)};
  }
  if (ctx->done()) throw Cancelled();
  if (!r.ok()) return failed(r.error());
  return {okResult(nullptr)};
}

}  // namespace lumivar
