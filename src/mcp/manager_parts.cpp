// The parts of MCPManager that do not touch the pool: planning, the answers
// to servers, the handshake params and the read-only hints.
#include <variant>

#include "base/build_info.h"
#include "base/errors.h"
#include "base/fs_util.h"
#include "base/path_text.h"
#include "mcp/manager.h"
#include "mcp/rpc.h"
#include "shell/environment.h"

namespace lumivar {

namespace {

// Gives nullopt both for text that does not parse and for valid JSON of another type, such as an
// array.
std::optional<json::Value> parseObject(std::string_view text) {
  auto parsed = json::parse(text);
  json::Value* v = std::get_if<json::Value>(&parsed);
  if (!v || !v->isObject()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

Result mcpFailure(std::string_view error, std::string_view stderrText) {
  return json::Value::record({{"ok", false},
                              {"code", "mcp_unavailable"},
                              {"error", "MCP 服务器不可用：" + std::string(error)},
                              {"stderr", std::string(stderrText)}});
}

std::string fileURL(const std::string& folder) {
  std::string path = folder.starts_with('/') ? folder : "/" + folder;
  // The characters a URL path keeps as they are; everything else is escaped
  // byte by byte.
  static constexpr std::string_view kKept =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : path) {
    if (kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Made unsigned first: as a signed char the byte C3 would be negative and index outside
      // kHex. As 195 it gives 12 and 3, hence "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

// Answers what a server may ask of the client; exactly one of result and error is filled. Without
// a project folder "roots/list" succeeds with an empty list.
rpcResponse answerServerFor(const std::string& projectFolder, std::string_view method) {
  if (method == "ping") return {"{}", ""};
  if (method == "roots/list") {
    json::Array roots;
    if (!projectFolder.empty()) {
      roots.push_back(json::Value::record(
          {{"uri", fileURL(projectFolder)}, {"name", baseName(projectFolder)}}));
    }
    return {json::marshal(json::Value::record({{"roots", std::move(roots)}})), ""};
  }
  // -32601 is JSON-RPC's code for a method that does not exist.
  return {"",
          json::marshal(json::Value::record(
              {{"code", -32601}, {"message", "Lumivar does not support " + std::string(method)}}))};
}

rpcResponse MCPManager::answerServer(std::string_view method) const {
  return answerServerFor(settings_ ? settings_->ProjectFolder() : "", method);
}

std::string MCPManager::workingDirectory() const {
  return projectOrHome(settings_ ? settings_->ProjectFolder() : "");
}

// Checks the message and decides how the job is classed, without contacting the server; the relay
// happens in Run. Malformed messages therefore fail while planning, before a server is started for
// them.
ActionPlan MCPManager::Plan(const JobPtr& job) {
  const Args& args = job->args;
  std::string server = args.Required("server");
  std::optional<json::Value> message = args.Object("message");
  if (!message) throw ToolError("invalid_arguments", "缺少参数 message。");
  const json::Value* m = message->find("method");
  if (!m || !m->asString() || m->asString()->empty()) {
    throw ToolError("invalid_arguments", "message 不是 JSON-RPC 请求（缺少 method）。");
  }
  std::string method = *m->asString();
  const json::Value* idValue = message->find("id");
  // A null id counts as none, so the message is relayed as a notification and no reply is awaited.
  const bool withID = idValue && !idValue->isNull();
  json::Value id = withID ? *idValue : json::Value();
  const json::Value* p = message->find("params");
  // Empty text means the message had no params, which differs from params given as null.
  std::string params = p ? json::marshal(*p) : std::string();

  ActionPlan plan;
  if (method == "tools/call") {
    const json::Value* name = p && p->isObject() ? p->find("name") : nullptr;
    const std::string tool = name && name->asString() ? *name->asString() : "";
    if (tool.empty()) throw ToolError("invalid_arguments", "tools/call 缺少工具名。");
    // Depends on an earlier "tools/list" from this server: a tool not yet seen there plans as an
    // action.
    plan.Class = readOnly(server, tool) ? ClassRead : ClassAction;
    plan.Kind = "mcp";
    plan.Label = server + "：" + tool;
    // Each name escaped: "s" with tool "x:change" and "s:x" with "change",
    // or "Docs" and "docs", are different servers and tools.
    plan.RuleKey = "mcp:" + ruleKeyPart(server) + ":" + ruleKeyPart(tool);
    plan.DenyReadOnly = true;
  } else {
    plan.Class = ClassRead;
    plan.Kind = "read";
    plan.Label = "mcp " + server;
    plan.Internal = true;
  }
  // Copies everything taken from the job, because Run is called after this function has returned;
  // only the manager is held by pointer.
  plan.Run = [this, server, method, id, withID, params](const ContextPtr& ctx) {
    return forward(ctx, server, method, id, withID, params);
  };
  return plan;
}

// False for an unknown server or tool, so missing knowledge never makes a call a read. Uses find,
// since operator[] would add entries.
bool MCPManager::readOnly(const std::string& server, const std::string& tool) const {
  std::lock_guard<std::mutex> g(mu_);
  auto s = hints_.find(server);
  if (s == hints_.end()) return false;
  auto t = s->second.find(tool);
  return t != s->second.end() && t->second;
}

// Decodes the list before taking mu_, so a long answer does not hold up other jobs.
void MCPManager::saveHints(const std::string& server, std::string_view rawResult) {
  std::optional<json::Value> result = parseObject(rawResult);
  const json::Value* tools = result ? result->find("tools") : nullptr;
  if (!tools || !tools->asArray()) return;
  std::map<std::string, bool> found;
  for (const json::Value& t : *tools->asArray()) {
    const json::Value* name = t.find("name");
    if (!name || !name->asString()) continue;
    const json::Value* annotations = t.find("annotations");
    const json::Value* hint = annotations ? annotations->find("readOnlyHint") : nullptr;
    // Only a real JSON true counts. A missing hint or the string "true" is stored as false, which
    // also overwrites an earlier true.
    found[*name->asString()] = hint && hint->asBool() && *hint->asBool();
  }
  std::lock_guard<std::mutex> g(mu_);
  // Merged instead of replaced, so a list that arrives in several pages adds up; tools absent from
  // this result keep their flags.
  for (auto& [name, flag] : found) hints_[server][name] = flag;
}

// Starts from the params stored by forward for this server, copied under mu_ and decoded after it
// is released.
std::string MCPManager::initParamsFor(const std::string& name) const {
  std::string stored;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = initParams_.find(name); it != initParams_.end()) stored = it->second;
  }
  json::Value params = parseObject(stored).value_or(json::Value::object());
  // Params without a protocolVersion are treated as incomplete, and clientInfo is then set to the
  // helper's as well.
  if (!params.find("protocolVersion")) {
    params.set("protocolVersion", "2025-06-18");
    params.set("capabilities", json::Value::object());
    params.set("clientInfo",
               json::Value::record({{"name", "lumivar-helper"}, {"version", Version}}));
  }
  // Set in both cases, over anything the assistant declared: of the features a client can offer,
  // answerServerFor handles only roots, and listChanged is false.
  params.set("capabilities",
             json::Value::record({{"roots", json::Value::record({{"listChanged", false}})}}));
  return json::marshal(params);
}

}  // namespace lumivar
