/*
 * Reads JSON-RPC messages and writes them, leaving id, params, result and error as raw JSON text.
 * Decoding trims the text, has json::parse check all of it, repairing UTF-8 if need be, and only
 * then cuts out the members by their bounds. Text that fails this can go to unreadableAnswer,
 * which scans without the check for the id of the waiting request. The builders splice raw parts
 * in unchecked, so callers must pass valid JSON.
 */
#include "mcp/rpc.h"

#include <fmt/format.h>

#include <charconv>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "mcp/json_spans.h"

namespace lumivar {

namespace {

json::Value raw(std::string_view text) { return json::Raw{std::string(text)}; }

// Whether json::parse takes the text; nothing of it is built.
bool validJSON(std::string_view text) {
  static const json::Shape nothing = json::onlyMembers({});
  return std::holds_alternative<json::Value>(json::parse(text, {.keep = &nothing}));
}

// The valid JSON text: text itself, or its UTF-8 repaired into repaired.
std::optional<std::string_view> validText(std::string_view text, std::string& repaired) {
  if (validJSON(text)) return text;
  repaired = toValidUtf8(text);
  // The repair changed nothing, so the text is the one already refused and needs no second parse.
  if (repaired.size() == text.size() && repaired == text) return std::nullopt;
  if (!validJSON(repaired)) return std::nullopt;
  // This view points into the caller's repaired string, which must live as long as the view is
  // used.
  return std::string_view(repaired);
}

// The members of one message object of valid JSON text. A name written
// twice counts as the last one, as JavaScript reads it.
std::optional<rpcMessage> fromObject(std::string_view object) {
  rpcMessage m;
  // Starts true because an answer has no method. The last method decides: a 7 followed by "ping"
  // is accepted, the reverse is not.
  bool methodText = true;
  const bool isObject =
      jsonspans::forEachMember(object, [&](std::string_view key, std::string_view value) {
        const std::string name = jsonspans::keyText(key);
        if (name == "id") {
          m.ID = value;
        } else if (name == "method") {
          std::optional<std::string> text = jsonspans::stringText(value);
          methodText = text.has_value();
          m.Method = text ? std::move(*text) : std::string();
        } else if (name == "params") {
          m.Params = value;
        } else if (name == "result") {
          m.Result = value;
        } else if (name == "error") {
          m.Error = value;
        }
      });
  if (!isObject || !methodText) return std::nullopt;
  return m;
}

}  // namespace

std::optional<rpcMessage> decodeMessage(std::string_view text) {
  text = jsonspans::trimSpace(text);
  if (!text.starts_with('{')) return std::nullopt;
  std::string repaired;
  const std::optional<std::string_view> valid = validText(text, repaired);
  if (!valid) return std::nullopt;
  return fromObject(*valid);
}

bool decodeBatch(std::string_view text, const std::function<void(rpcMessage&&)>& each) {
  text = jsonspans::trimSpace(text);
  if (!text.starts_with('[')) return false;
  std::string repaired;
  const std::optional<std::string_view> valid = validText(text, repaired);
  if (!valid) return false;
  bool allMessages = true;
  const bool isArray = jsonspans::forEachElement(*valid, [&](std::string_view element) {
    // After the first bad element the rest is skipped, but the messages before it have already
    // been handed to each.
    if (!allMessages) return;
    std::optional<rpcMessage> m = element.starts_with('{') ? fromObject(element) : std::nullopt;
    if (!m) {
      allMessages = false;
      return;
    }
    each(std::move(*m));
  });
  return isArray && allMessages;
}

std::optional<UnreadableAnswer> unreadableAnswer(std::string_view text) {
  text = jsonspans::trimSpace(text);
  if (!text.starts_with('{')) return std::nullopt;
  std::optional<std::string> id;
  bool withMethod = false;
  // The scan stops where the text goes wrong; the members before that count.
  (void)jsonspans::forEachMember(text, [&](std::string_view key, std::string_view value) {
    const std::string name = jsonspans::keyText(key);
    if (name == "id") id = std::string(value);
    if (name == "method") withMethod = true;
  });
  // A text with a method is a request or notification from the server, so no call of ours waits
  // for it.
  if (!id || withMethod) return std::nullopt;
  // Depth is tested first, since a text nested too deep may otherwise be sound JSON and would get
  // the wrong reason.
  if (jsonspans::maxDepth(text) > static_cast<size_t>(json::kMaxDepth)) {
    return UnreadableAnswer{std::move(*id),
                            fmt::format("MCP 服务器的回复嵌套超过 {} 层", json::kMaxDepth)};
  }
  return UnreadableAnswer{std::move(*id), "MCP 服务器的回复不是 JSON"};
}

bool hasID(std::string_view rawID) { return !rawID.empty() && rawID != "null"; }

bool hasParams(std::string_view params) { return !params.empty() && params != "null"; }

std::optional<int64_t> numericID(std::string_view rawID) {
  int64_t id = 0;
  const char* end = rawID.data() + rawID.size();
  auto [ptr, ec] = std::from_chars(rawID.data(), end, id);
  // from_chars stops at the first character that does not fit: for "1.0" ptr rests on the dot,
  // short of end, so the id is refused. Overflow shows in ec.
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
  // An error takes precedence over a result, since a JSON-RPC reply carries just one of the two.
  if (!answer.Error.empty()) {
    r.emplace_back("error", raw(answer.Error));
  } else {
    r.emplace_back("result", answer.Result.empty() ? json::Value::object() : raw(answer.Result));
  }
  return json::marshal(json::Value::record(std::move(r)));
}

}  // namespace lumivar
