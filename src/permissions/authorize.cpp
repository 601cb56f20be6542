#include "permissions/authorize.h"

#include "base/text.h"

namespace lumivar {

namespace {

constexpr const char* kNetworkError = "network_error";
constexpr const char* kNetworkPrefix = "连接 Lumivar 失败：";
constexpr const char* kLocalDenied = "学生在本机拒绝了这项操作。";
constexpr const char* kWebDenied = "学生拒绝了这项操作。";
constexpr const char* kWebFailed = "网页授权没有生效。";
constexpr const char* kNoFolder = "未选择本机文件夹。";
constexpr const char* kNoticeTitle = "Lumivar 助手";
constexpr const char* kNotKeptForever =
    "这项操作内容太长（或永久允许的规则已满），无法永久允许：本次对话中不再询问，以后仍会询问。";

// The answer's "approval", or "granted" when absent or not a string.
std::string approvalOf(const json::Value& answer) {
  // Both {} and {"approval":5} read as "granted"; an empty string is still a string, so it is
  // returned and askWeb refuses it.
  const json::Value* v = answer.find("approval");
  if (v && v->isString()) return *v->asString();
  return "granted";
}

// The sentinels pass through; a failure after the job's context ended is the
// cancellation itself, whatever the client says.
void raiseSentinels(const JobPtr& job, const PostResult& r) {
  // These two come before the context check, so they win even when the job was cancelled as well.
  // A normal return leaves an ordinary failure for the caller to handle.
  if (r.error == PostError::jobGone) throw JobGone();
  if (r.error == PostError::authLost) throw AuthLost();
  if (job->ctx->done()) throw Cancelled();
}

}  // namespace

Authorizer::Authorizer(AuthDeps deps) : deps_(std::move(deps)) {}

void Authorizer::setActivity(const Job& job, const std::string& text) const {
  if (deps_.setActivity) deps_.setActivity(job, text);
}

void Authorizer::authorize(const JobPtr& job, const ActionPlan& plan) const {
  auto [decision, message] = deps_.perms->Decide(job->Mode, job->Scope, plan);
  if (decision == Decision::Deny) throw ToolError("permission_denied", message);
  // Only Ask depends on WebApproval; a decision that is already AskLocal stays on this Mac even
  // for a job that allows web approval.
  if (decision == Decision::Ask && !job->WebApproval) decision = Decision::AskLocal;
  switch (decision) {
    case Decision::Allow:
      begin(job);
      return;
    case Decision::AskLocal:
      askLocal(job, plan);
      return;
    default:
      askWeb(job, plan);
      return;
  }
}

void Authorizer::askLocal(const JobPtr& job, const ActionPlan& plan) const {
  setActivity(*job, "等待你在本机确认");
  const Answer answer = deps_.ui->AskLocal(job->ctx, plan);
  // A prompt answered after the job was stopped must not let it run.
  if (job->ctx->done()) throw Cancelled();
  switch (answer) {
    case AnswerOnce:
      break;
    case AnswerAlways:
      remember(job, plan, "always");
      break;
    case AnswerForever:
      remember(job, plan, "forever");
      break;
    default:
      throw ToolError("denied", kLocalDenied);
  }
  // Comes after remember, so an "always" or "forever" answer stays stored even when the notice
  // fails and the job does not run.
  begin(job);
}

void Authorizer::askWeb(const JobPtr& job, const ActionPlan& plan) const {
  setActivity(*job, "等待网页授权：" + OneLine(plan.Label, 60));
  int failures = 0;
  for (;;) {
    if (job->ctx->done()) throw Cancelled();
    const Asked asked = ask(job, plan.Label, plan.Kind);
    if (!asked.ok) {
      // Counts failures in a row. With the defaults the 20th failure raises, after 19 waits of one
      // second.
      if (++failures >= deps_.maxFailures) {
        throw ToolError(kNetworkError, kNetworkPrefix + echoText(asked.text));
      }
      if (!sleepCtx(job->ctx, deps_.retryInterval)) throw Cancelled();
      continue;
    }
    const std::string& answer = asked.text;
    // No begin here: the request that brought this answer was itself a "device/begin" post.
    if (answer == "granted") return;
    if (answer == "always" || answer == "forever") {
      remember(job, plan, answer);
      return;
    }
    if (answer == "pending") {
      // A "pending" answer shows the service was reached, so earlier failures no longer count.
      failures = 0;
      if (!sleepCtx(job->ctx, deps_.pendingInterval)) throw Cancelled();
      continue;
    }
    if (answer == "denied") throw ToolError("denied", kWebDenied);
    throw ToolError("approval_failed", kWebFailed);
  }
}

Authorizer::Asked Authorizer::ask(const JobPtr& job, const std::string& label,
                                  const std::string& kind) const {
  json::Value body =
      json::Value::record({{"id", job->ID}, {"app", OneLine(label, 100)}, {"operation", kind}});
  const PostResult r = deps_.service->post(job->ctx, "device/begin", body);
  if (r.ok()) return Asked{true, approvalOf(r.answer)};
  raiseSentinels(job, r);
  // Raised at once instead of being counted as a failure, since a retry would send the same body.
  if (r.error == PostError::tooLarge) throw ToolError("too_large", kTooLargeMessage);
  return Asked{false, r.text};
}

std::string Authorizer::begin(const JobPtr& job, const std::string& app,
                              const std::string& operation) const {
  json::Record fields{{"id", job->ID}};
  if (!app.empty()) {
    fields.emplace_back("app", OneLine(app, 100));
    fields.emplace_back("operation", operation);
  }
  const PostResult r =
      deps_.service->post(job->ctx, "device/begin", json::Value::record(std::move(fields)));
  if (r.ok()) return approvalOf(r.answer);
  raiseSentinels(job, r);
  // A body that is too large is not singled out here, unlike in ask, so it also ends as
  // "network_error".
  throw ToolError(kNetworkError, kNetworkPrefix + echoText(r.text));
}

void Authorizer::remember(const JobPtr& job, const ActionPlan& plan,
                          const std::string& answer) const {
  if (plan.RuleKey.empty()) return;
  if (answer == "always") {
    deps_.perms->Remember(job->Scope, plan.RuleKey);
  } else if (answer == "forever") {
    // Too long or too many to keep: the approval still holds for this
    // conversation, and the user learns why it will be asked again later.
    deps_.perms->Remember(job->Scope, plan.RuleKey);
    if (!deps_.perms->RememberForever(plan.RuleKey, ruleLabel(plan)) && deps_.ui) {
      deps_.ui->Notify(kNoticeTitle, kNotKeptForever);
    }
  }
}

std::string Authorizer::ruleLabel(const ActionPlan& plan) {
  return std::string(kindVerb(plan.Kind)) + "：" + OneLine(plan.Label, 150);
}

ActionPlan Authorizer::planRules(const JobPtr& job) const {
  const std::string action = job->args.Required("action");
  std::string key;
  if (action == "remove") {
    key = job->args.Required("key");
  } else if (action != "list") {
    throw ToolError("invalid_arguments", "device_rules 不支持 action=" + echoText(action));
  }
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = "device_rules";
  plan.Internal = true;
  plan.PausedOK = true;
  // Run holds its own reference to the store, which may be null: the list is then empty and a
  // removal reports false.
  std::shared_ptr<RuleStore> store = deps_.perms->store();
  if (action == "list") {
    plan.Run = [store](const ContextPtr&) {
      json::Array list;
      if (store) {
        for (const Rule& r : store->List()) {
          list.push_back(
              json::Value::record({{"key", r.Key}, {"label", r.Label}, {"created", r.Created}}));
        }
      }
      return json::Value::record({{"ok", true}, {"rules", std::move(list)}});
    };
  } else {
    plan.Run = [store, key](const ContextPtr&) {
      const bool removed = store && store->Remove(key);
      return json::Value::record({{"ok", true}, {"removed", removed}});
    };
  }
  return plan;
}

ActionPlan Authorizer::planChooseFolder(const JobPtr& job) const {
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = "device_choose_folder";
  plan.Internal = true;
  plan.PausedOK = true;
  // The run sets its own activity line and sends the begin notice only once
  // a folder was chosen.
  plan.SelfAuthorized = true;
  // Captures this unowned, so the Authorizer must outlive the plan; the job is kept alive by its
  // shared pointer.
  plan.Run = [this, job](const ContextPtr&) { return chooseFolder(job); };
  return plan;
}

Result Authorizer::chooseFolder(const JobPtr& job) const {
  setActivity(*job, "等待你选择项目文件夹");
  const std::string folder = deps_.ui->PickFolder(job->ctx, deps_.folderLimit);
  // Returned as a result rather than raised, before any notice is sent or setting changed.
  if (folder.empty()) return failureResult("denied", kNoFolder);
  // Must precede SetProjectFolder: when the notice fails it raises, and the old folder and working
  // directories stay as they were.
  begin(job);
  deps_.settings->SetProjectFolder(folder);
  if (deps_.resetWorkingDirectories) deps_.resetWorkingDirectories();
  return json::Value::record(
      {{"ok", true}, {"folder", deps_.settings->ProjectName()}, {"path", folder}});
}

}  // namespace lumivar
