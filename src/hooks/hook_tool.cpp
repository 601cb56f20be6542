#include "hooks/hook_tool.h"

#include <algorithm>

#include "base/environment.h"
#include "base/fs_util.h"
#include "base/joining_thread.h"
#include "base/text.h"
#include "hooks/hook_match.h"

namespace lumivar {

namespace {}  // namespace

HookTool::HookTool(std::shared_ptr<Settings> settings, std::shared_ptr<LoginEnvironment> env,
                   DiscoverHooks discover, Options options)
    : settings_(std::move(settings)),
      env_(env ? std::move(env) : std::make_shared<LoginEnvironment>()),
      discover_(std::move(discover)),
      options_(std::move(options)) {}

ActionPlan HookTool::PlanHook(const JobPtr& job) const {
  const std::string event = job->args.Required("event");
  if (!isHookEvent(event))
    throw ToolError("invalid_arguments", "不支持的 hook 事件：" + echoText(event));
  std::vector<std::string> toolNames =
      job->args.Strings("tool_names").value_or(std::vector<std::string>{});
  json::Value payload = job->args.Object("payload").value_or(json::Value::object());

  ActionPlan plan;
  plan.Class = ClassAction;
  plan.Kind = "bash";
  plan.Label = "hook " + event;
  plan.Internal = true;
  plan.DenyReadOnly = true;
  plan.Activity = "运行 hook（" + event + "）";
  plan.Run = [this, event, toolNames = std::move(toolNames), payload = std::move(payload)](
                 const ContextPtr& ctx) { return runHooks(ctx, event, toolNames, payload); };
  return plan;
}

std::string HookTool::hookFolder() const {
  return projectOrHome(settings_ ? settings_->ProjectFolder() : std::string());
}

Result HookTool::runHooks(const ContextPtr& ctx, const std::string& event,
                          const std::vector<std::string>& toolNames,
                          const json::Value& payload) const {
  std::vector<hookTask> tasks;
  const HookMap hooks = discover_ ? discover_(ctx) : HookMap{};
  if (auto found = hooks.find(event); found != hooks.end()) {
    for (const hookGroup& group : found->second) {
      if (isToolEvent(event) && !hookMatches(group.Matcher, toolNames)) continue;
      for (const hookCommand& hook : group.Hooks) {
        tasks.push_back({group.Source, hook.Command, group.Root, hook.Timeout});
      }
    }
  }
  // Our encoder writes every value it can hold (invalid UTF-8 as U+FFFD), so
  // encoding the payload cannot fail.
  const std::string input = json::marshal(payload);

  json::Array results(tasks.size());
  if (!tasks.empty()) {
    const LoginEnvironment::Env env = env_->get(ctx);
    const std::string folder = hookFolder();
    std::vector<JoiningThread> running;
    running.reserve(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      running.emplace_back([&, i] { results[i] = runHook(ctx, input, tasks[i], *env, folder); });
    }
  }  // every task joined here
  if (ctx->done()) throw Cancelled();
  return json::Value::record({{"ok", true}, {"results", json::Value(std::move(results))}});
}

json::Value HookTool::runHook(const ContextPtr& ctx, const std::string& payload,
                              const hookTask& task, const std::vector<std::string>& loginEnv,
                              const std::string& folder) const {
  json::Value result = json::Value::record({{"source", task.source},
                                            {"command", task.command},
                                            {"exit_code", -1},
                                            {"stdout", ""},
                                            {"stderr", ""},
                                            {"timed_out", false}});
  Environment env(loginEnv);
  env.set("KORVEL_PROJECT_DIR", folder);
  if (!task.root.empty()) env.set("KORVEL_PLUGIN_ROOT", task.root);

  // Declared before the process: its drain thread writes here until wait()
  // has returned or the process is destroyed.
  HeadTailBuffer out(kHookOutputLimit, 0);
  HeadTailBuffer err(kHookOutputLimit, 0);
  ProcessOptions o;
  o.path = options_.shellPath ? options_.shellPath() : ShellPath();
  o.args = {"-c", task.command};
  o.env = std::move(env);
  o.dir = folder;
  o.stdinData = payload;
  o.onStdout = [&out](std::string_view chunk) { out.Write(chunk); };
  o.onStderr = [&err](std::string_view chunk) { err.Write(chunk); };
  o.outputGrace = kDefaultOutputGrace;
  // What a hook starts ends with it, as for a shell command (GroupLeftovers).
  o.ownSession = true;

  // Discovery keeps timeouts within 1 to 3600 s; a record from elsewhere is
  // held to the same range.
  Expected<LimitedRun, StartError> run =
      runLimited(ctx, std::move(o),
                 {.limit = std::chrono::seconds(std::clamp(task.timeout, 1, 3600)),
                  .stop = GroupStop::terminate});
  if (!run.ok()) {
    result.set("stderr", "无法启动 hook：" + run.error().text);
    return result;
  }
  // A hook stopped at its limit has not succeeded, whatever its shell made
  // of the TERM.
  if (run->end == RunEnd::exited) {
    result.set("exit_code", run->status->code);
    leftovers_.end(std::move(run->process));
  } else {
    result.set("timed_out", run->end == RunEnd::timedOut);
  }
  result.set("stdout", out.Text());
  result.set("stderr", err.Text());
  return result;
}

}  // namespace lumivar
