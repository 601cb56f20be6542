#include "plugins/plugins_tool.h"

#include "base/text.h"

namespace lumivar {

namespace {

void requireId(const std::string& id) {
  if (!splitPluginId(id)) throw ToolError("invalid_arguments", "插件 id 应该是 <市场>/<插件>。");
}

// Adding a marketplace, installing and enabling bring code that the service
// chose onto the Mac (hooks, MCP servers): each is an action the student
// approves, never the helper's own housekeeping, so the ceiling and the mode
// apply as to a command. The label names what arrives; the key covers only
// that marketplace, plugin or id.
void needsApproval(ActionPlan& plan, std::string label, std::string key) {
  plan.Class = ClassAction;
  plan.Kind = "plugin";
  plan.Label = std::move(label);
  plan.RuleKey = std::move(key);
  plan.Internal = false;
  plan.DenyReadOnly = true;
}

std::string repoAt(const std::string& repo, const std::string& ref) { return repo + "@" + ref; }

}  // namespace

ActionPlan planPlugins(const std::shared_ptr<PluginManager>& plugins, const JobPtr& job) {
  const Args& args = job->args;
  const std::string action = args.Required("action");
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = "device_plugins";
  plan.Internal = true;
  PluginManager* pm = plugins.get();
  if (action == "list") {
    plan.PausedOK = true;
    plan.Run = [pm](const ContextPtr& ctx) { return pm->listPlugins(ctx); };
  } else if (action == "marketplaces") {
    plan.PausedOK = true;
    plan.Run = [pm](const ContextPtr&) {
      json::Array list;
      for (const marketplaceRef& m : pm->marketplaces()) list.push_back(marketplaceJSON(m));
      return json::Value::record({{"ok", true}, {"marketplaces", std::move(list)}});
    };
  } else if (action == "catalog") {
    const std::string market = args.Required("marketplace");
    plan.Run = [pm, market](const ContextPtr& ctx) { return pm->catalogResult(ctx, market); };
  } else if (action == "add_marketplace") {
    const std::string repo = args.Required("repo");
    const std::string ref = args.Str("ref", "main");
    if (!validRepo(repo))
      throw ToolError("invalid_arguments", "repo 应该是 GitHub 的 owner/repo。");
    if (!validRef(ref)) throw ToolError("invalid_arguments", "ref 无效。");
    needsApproval(plan, "添加插件市场 " + repoAt(repo, ref),
                  "plugin:marketplace:" + ruleKeyPart(repo) + ":" + ruleKeyPart(ref));
    plan.Run = [pm, repo, ref](const ContextPtr& ctx) {
      return pm->addMarketplace(ctx, repo, ref);
    };
  } else if (action == "remove_marketplace") {
    const std::string name = args.Required("name");
    plan.DenyReadOnly = true;
    plan.Run = [pm, name](const ContextPtr&) { return pm->removeMarketplace(name); };
  } else if (action == "install") {
    const std::string market = args.Required("marketplace");
    const std::string plugin = args.Required("plugin");
    if (!validPluginName(plugin)) throw ToolError("invalid_arguments", "插件名称无效。");
    // The marketplace is looked up once: what runs is what was approved,
    // even if the name is given to another repository meanwhile.
    const marketplaceRef m = pm->findMarketplace(market);
    needsApproval(
        plan, "安装插件 " + plugin + "（插件市场 " + m.name + "：" + repoAt(m.repo, m.ref) + "）",
        "plugin:install:" + ruleKeyPart(m.repo) + ":" + ruleKeyPart(m.ref) + ":" +
            ruleKeyPart(plugin));
    plan.Activity = "安装插件：" + plugin;
    plan.Run = [pm, m, plugin](const ContextPtr& ctx) {
      return pm->install(ctx, plugin, m.name, m.repo, m.ref);
    };
  } else if (action == "enable" || action == "disable" || action == "remove") {
    const std::string id = args.Required("id");
    requireId(id);
    plan.DenyReadOnly = true;
    if (action == "enable")
      needsApproval(plan, "启用插件 " + id, "plugin:enable:" + ruleKeyPart(id));
    plan.Run = [pm, action, id](const ContextPtr&) { return pm->change(action, id); };
  } else {
    throw ToolError("invalid_arguments", "device_plugins 不支持 action=" + echoText(action));
  }
  return plan;
}

}  // namespace lumivar
