// Planning "device_mcp": the message's checks, its class (a tool the server
// marked read-only plans as a read) and the read-only hints behind it.

#include <variant>

#include "base/errors.h"
#include "base/json.h"
#include "mcp/json_spans.h"
#include "mcp/manager.h"

namespace lumivar {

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
  const bool withID = idValue && !idValue->isNull();
  json::Value id = withID ? *idValue : json::Value();
  const json::Value* p = message->find("params");
  std::string params = p ? json::marshal(*p) : std::string();

  ActionPlan plan;
  if (method == "tools/call") {
    const json::Value* name = p && p->isObject() ? p->find("name") : nullptr;
    const std::string tool = name && name->asString() ? *name->asString() : "";
    if (tool.empty()) throw ToolError("invalid_arguments", "tools/call 缺少工具名。");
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
  plan.Run = [this, server, method, id, withID, params](const ContextPtr& ctx) {
    return forward(ctx, server, method, id, withID, params);
  };
  return plan;
}

bool MCPManager::readOnly(const std::string& server, const std::string& tool) const {
  MutexLock g(mu_);
  auto s = hints_.find(server);
  if (s == hints_.end()) return false;
  auto t = s->second.find(tool);
  return t != s->second.end() && t->second;
}

void MCPManager::saveHints(const std::string& server, std::string_view rawResult) {
  // A listing may be large: it is checked whole, but only the members read
  // are decoded, one tool at a time.
  static const json::Shape nothing = json::onlyMembers({});
  if (!std::holds_alternative<json::Value>(json::parse(rawResult, {.keep = &nothing}))) return;
  std::optional<std::string_view> tools;
  (void)jsonspans::forEachMember(rawResult, [&](std::string_view key, std::string_view value) {
    if (jsonspans::keyText(key) == "tools") tools = value;
  });
  if (!tools || !tools->starts_with('[')) return;
  static const json::Shape tool =
      json::onlyMembers({{"name"}, {"annotations", json::onlyMembers({{"readOnlyHint"}})}});
  std::map<std::string, bool> found;
  (void)jsonspans::forEachElement(*tools, [&](std::string_view element) {
    auto parsed = json::parse(element, {.keep = &tool});
    const json::Value* t = std::get_if<json::Value>(&parsed);
    const json::Value* name = t ? t->find("name") : nullptr;
    if (!name || !name->asString()) return;
    const json::Value* annotations = t->find("annotations");
    const json::Value* hint = annotations ? annotations->find("readOnlyHint") : nullptr;
    found[*name->asString()] = hint && hint->asBool() && *hint->asBool();
  });
  MutexLock g(mu_);
  for (auto& [name, flag] : found) hints_[server][name] = flag;
}

}  // namespace lumivar
