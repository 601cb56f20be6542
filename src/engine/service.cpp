#include "engine/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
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

// What is read of the answer to each path.
struct AnswerRules {
  size_t maxBytes;
  size_t maxValues;
  const json::Shape* keep;  // null: everything
  bool salvageJob;          // a damaged answer may still name its job
};

AnswerRules rulesFor(std::string_view path) {
  using json::onlyMembers;
  static const json::Shape take = onlyMembers({{"job", onlyMembers({{"id"},
                                                                    {"tool"},
                                                                    {"scope"},
                                                                    {"thread"},
                                                                    {"turn"},
                                                                    {"arguments"},
                                                                    {"mode"},
                                                                    {"preapproved"},
                                                                    {"approval"}})}});
  static const json::Shape heartbeat = onlyMembers({{"jobs"}, {"job"}});
  static const json::Shape begin = onlyMembers({{"approval"}});
  static const json::Shape nothing = onlyMembers({});
  if (path == "device/take") return {kMaxAnswerBytes, kMaxAnswerValues, &take, true};
  if (path == "device/heartbeat") {
    return {kMaxSmallAnswerBytes, kMaxSmallAnswerValues, &heartbeat, false};
  }
  if (path == "device/begin") return {kMaxSmallAnswerBytes, kMaxSmallAnswerValues, &begin, false};
  if (path == "device/result" || path == "device/revoke") {
    return {kMaxSmallAnswerBytes, kMaxSmallAnswerValues, &nothing, false};
  }
  return {kMaxAnswerBytes, kMaxAnswerValues, nullptr, false};
}

// A leading byte-order mark says nothing in UTF-8 JSON; some servers write one.
std::string_view withoutBOM(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return body;
}

// One JSON object; a body of nothing but white space is an empty object.
std::variant<json::Value, std::string> decodeObject(std::string_view body,
                                                    const AnswerRules& rules) {
  if (std::all_of(body.begin(), body.end(), isJsonSpace)) return json::Value::object();
  auto parsed = json::parse(body, {.keep = rules.keep, .maxValues = rules.maxValues});
  if (auto* err = std::get_if<json::ParseError>(&parsed)) return err->message;
  json::Value& v = std::get<json::Value>(parsed);
  if (!v.isObject()) return fmt::format("json: cannot unmarshal {} into an object", typeName(v));
  return std::move(v);
}

// The "id" and "tool" of the job in a take answer that cannot be decoded
// whole, when the id can still be read as the service wrote it.
std::optional<json::Value> damagedJob(std::string_view body) {
  using json::onlyMembers;
  static const json::Shape shape = onlyMembers({{"job", onlyMembers({{"id"}, {"tool"}})}});
  json::Value v = json::salvage(body, {.keep = &shape});
  const json::Value* job = v.find("job");
  const json::Value* id = job ? job->find("id") : nullptr;
  const std::string* text = id ? id->asString() : nullptr;
  // A replacement character may stand for repaired bytes: that id would name
  // another job.
  if (!text || text->empty() || text->find("\xEF\xBF\xBD") != std::string::npos) {
    return std::nullopt;
  }
  return *job;
}

// Whether the job id of a decoded take answer stands for another: a lone
// surrogate escape in it reads as U+FFFD. Read again strictly, and only the
// id, when it holds U+FFFD at all; a lone surrogate in the arguments is
// not the id's concern.
bool jobIdInexact(std::string_view body, const json::Value& answer) {
  const json::Value* job = answer.find("job");
  const json::Value* id = job ? job->find("id") : nullptr;
  const std::string* text = id ? id->asString() : nullptr;
  if (!text || text->find("\xEF\xBF\xBD") == std::string::npos) return false;
  using json::onlyMembers;
  static const json::Shape shape = onlyMembers({{"job", onlyMembers({{"id"}})}});
  auto strict = json::parse(body, {.keep = &shape, .refuseLoneSurrogates = true});
  const auto* err = std::get_if<json::ParseError>(&strict);
  return err && err->loneSurrogate;
}

}  // namespace

Service::Service(std::string origin, std::string token, std::shared_ptr<HttpTransport> transport)
    : origin_(std::move(origin)), token_(std::move(token)), transport_(std::move(transport)) {
  for (const char* path :
       {"device/take", "device/heartbeat", "device/begin", "device/result", "device/revoke"}) {
    urls_.emplace(path, resolveURL(origin_, path));
  }
}

PostResult Service::post(const ContextPtr& ctx, const std::string& path,
                         const json::Value& body) const {
  HttpRequest req;
  req.method = "POST";
  const auto known = urls_.find(path);
  req.url = known != urls_.end() ? known->second : resolveURL(origin_, path);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
  req.body = json::marshal(body);
  const AnswerRules rules = rulesFor(path);
  req.maxBody = rules.maxBytes;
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
  const std::string_view text = withoutBOM(answer.body);
  PostResult failed{PostError::other, "", {}, std::nullopt};
  if (answer.truncated) {
    failed.text = fmt::format("answer body exceeds the limit of {} bytes", rules.maxBytes);
  } else {
    auto decoded = decodeObject(text, rules);
    if (auto* v = std::get_if<json::Value>(&decoded)) {
      PostResult done{PostError::none, "", std::move(*v)};
      if (rules.salvageJob) done.jobIdInexact = jobIdInexact(text, done.answer);
      return done;
    }
    failed.text = std::move(std::get<std::string>(decoded));
  }
  if (rules.salvageJob) failed.damagedJob = damagedJob(text);
  return failed;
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
  auto parsed = json::parse(withoutBOM(answer.body));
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
