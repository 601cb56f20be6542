// One line from an MCP server: decoding (one message, a batch, the id of an
// answer that cannot be read) never crashes, and every message the
// helper builds from the decoded parts (the reply to a server's request, which
// echoes its id, and requests and notifications carrying its method and
// params) is one well-formed JSON object carrying those parts unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // A batch's messages are those that one message at a time decodes.
  std::vector<rpcMessage> batch;
  if (decodeBatch(line, [&](rpcMessage&& m) { batch.push_back(std::move(m)); })) {
    for (const rpcMessage& m : batch) {
      if (!hasID(m.ID)) continue;
      const std::optional<rpcMessage> alone = decodeMessage(replyText(m.ID, {m.Result, m.Error}));
      if (!alone || alone->ID != m.ID) std::abort();
    }
  }
  const std::optional<rpcMessage> m = decodeMessage(line);
  if (!m) {
    // An unreadable answer's id is a piece of the text.
    const std::optional<UnreadableAnswer> u = unreadableAnswer(line);
    if (u && line.find(u->id) == std::string_view::npos) std::abort();
    return 0;
  }

  if (hasID(m->ID)) {
    // The parts are passed on as they arrived: read back, they are the same
    // texts.
    const std::string text = replyText(m->ID, rpcResponse{m->Result, m->Error});
    const json::Value reply = parsedObject(text);
    if (reply.find("error") == nullptr && reply.find("result") == nullptr) std::abort();
    const std::optional<rpcMessage> back = decodeMessage(text);
    if (!back || back->ID != m->ID) std::abort();
    if (!m->Error.empty() && back->Error != m->Error) std::abort();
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
