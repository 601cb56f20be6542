/*
 * Turns a server's text into an rpcMessage and builds the outgoing texts. The id, params, result
 * and error travel as raw JSON text: decodeMessage marshals each one, an absent member becoming an
 * empty string, and the builders wrap such text in json::Raw. hasID and hasParams therefore judge
 * JSON text and take a literal null as absent.
 */
#include "mcp/rpc.h"

#include <charconv>
#include <variant>

#include "base/json.h"

namespace lumivar {

namespace {

std::string rawOf(const json::Value* v) { return v ? json::marshal(*v) : std::string(); }

json::Value raw(std::string_view text) { return json::Raw{std::string(text)}; }

}  // namespace

std::optional<rpcMessage> decodeMessage(std::string_view text) {
  auto parsed = json::parse(text);
  const json::Value* v = std::get_if<json::Value>(&parsed);
  if (!v || !v->isObject()) return std::nullopt;
  rpcMessage m;
  // Without a method, Method stays empty, which is how the stdio transport tells a response from a
  // request.
  if (const json::Value* method = v->find("method")) {
    if (!method->asString()) return std::nullopt;
    m.Method = *method->asString();
  }
  m.ID = rawOf(v->find("id"));
  m.Params = rawOf(v->find("params"));
  m.Result = rawOf(v->find("result"));
  m.Error = rawOf(v->find("error"));
  return m;
}

bool hasID(std::string_view rawID) { return !rawID.empty() && rawID != "null"; }

bool hasParams(std::string_view params) { return !params.empty() && params != "null"; }

std::optional<int64_t> numericID(std::string_view rawID) {
  int64_t id = 0;
  const char* end = rawID.data() + rawID.size();
  auto [ptr, ec] = std::from_chars(rawID.data(), end, id);
  // The number must fill the whole text: 7 passes, 7.5 stops at the dot, a quoted id fails at its
  // first character, and a value beyond 64 bits sets ec.
  if (ec != std::errc() || ptr != end || rawID.empty()) return std::nullopt;
  return id;
}

std::string requestText(int64_t id, std::string_view method, std::string_view params) {
  json::Record r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (hasParams(params)) r.emplace_back("params", raw(params));
  return json::marshal(json::Value::record(std::move(r)));
}

std::string notificationText(std::string_view method, std::string_view params) {
  json::Record r{{"jsonrpc", "2.0"}, {"method", method}};
  if (hasParams(params)) r.emplace_back("params", raw(params));
  return json::marshal(json::Value::record(std::move(r)));
}

std::string replyText(std::string_view rawID, const rpcResponse& answer) {
  json::Record r{{"jsonrpc", "2.0"}, {"id", raw(rawID)}};
  if (!answer.Error.empty()) {
    r.emplace_back("error", raw(answer.Error));
  } else {
    // An answer with neither text still needs a result member, so it becomes an empty object.
    r.emplace_back("result", answer.Result.empty() ? json::Value::object() : raw(answer.Result));
  }
  return json::marshal(json::Value::record(std::move(r)));
}

}  // namespace lumivar
