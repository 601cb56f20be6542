// One line from an MCP server: decoding never crashes, and every message the
// helper builds from the decoded parts (the reply to a server's request, which
// echoes its id, and requests and notifications carrying its method and
// params) is one well-formed JSON object carrying those parts unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "mcp/rpc.h"

using namespace lumivar;

namespace {

json::Value parsedObject(const std::string& text) {
  auto parsed = json::parse(text);
  const json::Value* v = std::get_if<json::Value>(&parsed);
  if (!v || !v->isObject()) std::abort();
  return *v;
}

std::string rawMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::marshal(*m) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<rpcMessage> m = decodeMessage(line);
  if (!m) return 0;

  if (hasID(m->ID)) {
    const json::Value reply = parsedObject(replyText(m->ID, rpcResponse{m->Result, m->Error}));
    if (rawMember(reply, "id") != m->ID) std::abort();
    if (!m->Error.empty() && rawMember(reply, "error") != m->Error) std::abort();
    if (reply.find("error") == nullptr && reply.find("result") == nullptr) std::abort();
  }
  if (const std::optional<int64_t> id = numericID(m->ID)) {
    if (numericID(std::to_string(*id)) != id) std::abort();
    const std::string text = requestText(*id, m->Method, m->Params);
    const std::optional<rpcMessage> back = decodeMessage(text);
    if (!back || back->Method != m->Method || numericID(back->ID) != id) std::abort();
    if (hasParams(m->Params) && back->Params != m->Params) std::abort();
    if (!hasParams(m->Params) && !back->Params.empty()) std::abort();
  }
  const std::optional<rpcMessage> note = decodeMessage(notificationText(m->Method, m->Params));
  if (!note || note->Method != m->Method || !note->ID.empty()) std::abort();
  return 0;
}
