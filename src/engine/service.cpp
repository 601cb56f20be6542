#include "engine/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

namespace lumivar {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* typeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::null:
      return "null";
    case json::Type::boolean:
      return "bool";
    case json::Type::number:
      return "number";
    case json::Type::string:
      return "string";
    case json::Type::array:
      return "array";
    default:
      return "object";
  }
}

// One JSON object; a body of nothing but white space is an empty object.
std::variant<json::Value, std::string> decodeObject(std::string_view body) {
  if (std::all_of(body.begin(), body.end(), isJsonSpace)) return json::Value::object();
  auto parsed = json::parse(body);
  if (auto* err = std::get_if<json::ParseError>(&parsed)) return err->message;
  json::Value& v = std::get<json::Value>(parsed);
  if (!v.isObject()) return fmt::format("json: cannot unmarshal {} into an object", typeName(v));
  return std::move(v);
}

}  // namespace

Service::Service(std::string origin, std::string token, std::shared_ptr<HttpTransport> transport)
    : origin_(std::move(origin)), token_(std::move(token)), transport_(std::move(transport)) {}

PostResult Service::post(const ContextPtr& ctx, const std::string& path,
                         const json::Value& body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = resolveURL(origin_, path);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
  req.body = json::marshal(body);
  req.maxBody = kMaxAnswerBytes;
  HttpOutcome out = transport_->send(ctx, req);
  if (!out.response) return {PostError::other, std::move(out.failure), {}};
  const HttpResponse& answer = *out.response;
  switch (answer.status) {
    case 401:
      return {PostError::authLost, "auth lost", {}};
    case 409:
      return {PostError::jobGone, "job gone", {}};
    case 413:
      return {PostError::tooLarge, kTooLargeMessage, {}};
    default:
      break;
  }
  if (answer.status < 200 || answer.status > 299) {
    return {PostError::other, fmt::format("HTTP {}", answer.status), {}};
  }
  if (answer.truncated) {
    return {PostError::other,
            fmt::format("answer body exceeds the limit of {} bytes", kMaxAnswerBytes),
            {}};
  }
  auto decoded = decodeObject(answer.body);
  if (auto* err = std::get_if<std::string>(&decoded)) return {PostError::other, *err, {}};
  return {PostError::none, "", std::move(std::get<json::Value>(decoded))};
}

bool validToken(std::string_view token) {
  if (token.size() < 20 || token.size() > 128) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

PairResult Pair(const ContextPtr& ctx, const std::string& origin, const std::string& code) {
  auto fail = [](std::string text) {
    PairResult r;
    r.failure = std::move(text);
    return r;
  };
  const json::Value body = json::Value::record(
      {{"code", code}, {"platform", "macos"}, {"systemInfo", true}, {"remember", true}});
  HttpRequest req;
  req.method = "POST";
  req.url = resolveURL(origin, "device/pair");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::marshal(body);
  req.maxBody = kMaxPairAnswerBytes;
  HttpClient client;  // a fresh one, made like the agent's
  HttpOutcome out = client.send(ctx, req);
  if (!out.response) return fail(fmt::format("Lumivar 暂时无法连接（{}）。", out.failure));
  const HttpResponse& answer = *out.response;
  if (answer.status == 401) return fail("连接码已失效，请回到 Lumivar 网页重新连接。");
  if (answer.status < 200 || answer.status > 299) {
    return fail(fmt::format("Lumivar 暂时无法连接（HTTP {}）。", answer.status));
  }
  const std::string invalid = "Lumivar 返回的连接信息无效。";
  if (answer.truncated) return fail(invalid);
  auto parsed = json::parse(answer.body);
  const json::Value* v = std::get_if<json::Value>(&parsed);
  if (!v || !v->isObject()) return fail(invalid);
  const json::Value* token = v->find("token");
  const json::Value* remembered = v->find("remembered");
  if (!token || !token->asString() || !validToken(*token->asString())) return fail(invalid);
  if (remembered && !remembered->isNull() && !remembered->isBool()) return fail(invalid);
  PairResult r;
  r.token = *token->asString();
  r.remembered = remembered && remembered->asBool() && *remembered->asBool();
  return r;
}

}  // namespace lumivar
