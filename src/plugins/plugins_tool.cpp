/*
 * Turns the arguments of a plugin tool call into a plan whose run function calls the plugin
 * manager. Planning picks the branch by action, checks the arguments and raises invalid_arguments
 * for a malformed id, name, repo or ref. Registry access and downloads wait until the run function
 * is called.
 */
#include "plugins/plugins_tool.h"

#include "base/text.h"

namespace lumivar {

namespace {

void requireId(const std::string& id) {
  if (!splitPluginId(id)) throw ToolError("invalid_arguments", "插件 id 应该是 <市场>/<插件>。");
}

}  // namespace

ActionPlan planPlugins(const std::shared_ptr<PluginManager>& plugins, const JobPtr& job) {
  // args is a reference into the job, so each branch copies the strings that its run function
  // captures by value.
  const Args& args = job->args;
  const std::string action = args.Required("action");
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = "device_plugins";
  plan.Internal = true;
  // The run functions capture this raw pointer and share no ownership; the callback registered in
  // registerPluginTools holds the shared_ptr.
  PluginManager* pm = plugins.get();
  if (action == "list") {
    plan.PausedOK = true;
    plan.Run = [pm](const ContextPtr&) { return pm->listPlugins(); };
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
    // Without a ref argument the branch is main, and the default passes through the same validRef
    // check.
    const std::string ref = args.Str("ref", "main");
    if (!validRepo(repo))
      throw ToolError("invalid_arguments", "repo 应该是 GitHub 的 owner/repo。");
    if (!validRef(ref)) throw ToolError("invalid_arguments", "ref 无效。");
    plan.Run = [pm, repo, ref](const ContextPtr& ctx) {
      return pm->addMarketplace(ctx, repo, ref);
    };
  } else if (action == "remove_marketplace") {
    const std::string name = args.Required("name");
    plan.Run = [pm, name](const ContextPtr&) { return pm->removeMarketplace(name); };
  } else if (action == "install") {
    const std::string market = args.Required("marketplace");
    const std::string plugin = args.Required("plugin");
    if (!validPluginName(plugin)) throw ToolError("invalid_arguments", "插件名称无效。");
    plan.DenyReadOnly = true;
    plan.Activity = "安装插件：" + plugin;
    plan.Run = [pm, market, plugin](const ContextPtr& ctx) {
      // The marketplace is looked up when the plan runs, not while planning, so repo and ref are
      // those on record at that moment.
      const marketplaceRef m = pm->findMarketplace(market);
      return pm->install(ctx, plugin, m.name, m.repo, m.ref);
    };
  } else if (action == "enable" || action == "disable" || action == "remove") {
    // change treats an action it does not know as a disable, so only these three names may reach
    // it.
    const std::string id = args.Required("id");
    requireId(id);
    plan.DenyReadOnly = true;
    plan.Run = [pm, action, id](const ContextPtr&) { return pm->change(action, id); };
  } else {
    throw ToolError("invalid_arguments", "device_plugins 不支持 action=" + echoText(action));
  }
  return plan;
}

}  // namespace lumivar
