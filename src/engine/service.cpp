#include "engine/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/text.h"

namespace lumivar {
namespace {

// The four bytes JSON allows as white space; std::isspace would also accept vertical tab and form
// feed.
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
  // Sent along as the request's maxBody; a longer answer comes back marked truncated.
  size_t maxBytes;
  // Counts values that are built; those skipped because of keep cost nothing.
  size_t maxValues;
  const json::Shape* keep;  // null: everything
  bool salvageJob;          // a damaged answer may still name its job
};

// The shapes are static because the returned rules hold pointers to them; plain locals would
// dangle as soon as this returns. A path not listed below keeps all its members under the large
// caps.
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
  // With no members listed, an answer such as {"ok":true} decodes to {}.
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

// One JSON object; a body of nothing but white space is an empty object.
std::variant<json::Value, std::string> decodeObject(std::string_view body,
                                                    const AnswerRules& rules) {
  // all_of is true for an empty range, so a body of zero bytes, as with a 204, also becomes {}.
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
  // What is returned below is the job object built under this shape, so it carries no arguments
  // from the damaged body.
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
    // Reads origin_, because the parameter origin was moved from in the initialiser list.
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
  const std::string_view text = withoutUTF8BOM(answer.body);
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

}  // namespace lumivar
