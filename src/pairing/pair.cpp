#include "pairing/pair.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "engine/http_client.h"

namespace lumivar {

bool validToken(std::string_view token) { return isToken(token, 20, 128); }

Expected<Paired, std::string> Pair(const ContextPtr& ctx, const std::string& origin,
                                   const std::string& code) {
  using Failure = std::string;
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
  if (!out.response) return Failure(fmt::format("Lumivar 暂时无法连接（{}）。", out.failure));
  const HttpResponse& answer = *out.response;
  if (answer.status == 401) return Failure("连接码已失效，请回到 Lumivar 网页重新连接。");
  if (answer.status < 200 || answer.status > 299) {
    return Failure(fmt::format("Lumivar 暂时无法连接（HTTP {}）。", answer.status));
  }
  const std::string invalid = "Lumivar 返回的连接信息无效。";
  if (answer.truncated) return Failure(invalid);
  auto parsed = json::parse(withoutUTF8BOM(answer.body));
  const json::Value* v = std::get_if<json::Value>(&parsed);
  if (!v || !v->isObject()) return Failure(invalid);
  const json::Value* token = v->find("token");
  const json::Value* remembered = v->find("remembered");
  if (!token || !token->asString() || !validToken(*token->asString())) return Failure(invalid);
  if (remembered && !remembered->isNull() && !remembered->isBool()) return Failure(invalid);
  return Paired{.token = *token->asString(),
                .remembered = remembered && remembered->asBool() && *remembered->asBool()};
}

}  // namespace lumivar
