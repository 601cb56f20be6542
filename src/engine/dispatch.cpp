/*
 * Carries one job from its planned action to a delivered answer. runPipeline does the work and
 * leaves early by throwing, and execute turns each of those exits into an Outcome. An Outcome
 * without a result means there is nothing to send back. A result goes through report, which posts
 * it under the job's id and retries.
 */
#include "engine/dispatch.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <memory>

#include "base/log.h"
#include "base/text.h"

namespace lumivar {

namespace {

// backtrace_symbols puts all the names in one malloc block, so a single free releases them. If
// that allocation fails, each frame still prints as "?", which keeps the depth visible.
std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> names(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names.get()[i] : "?";
    out += '\n';
  }
  return out;
}

// Call this only from inside a catch handler: the bare throw rethrows the exception being handled,
// and without one it terminates the process.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> type(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return std::string(type ? type.get() : typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

Result runPipeline(Agent& agent, const JobPtr& job) {
  if (!job->Damaged.empty()) {
    // Running it with repaired or partial arguments could lose data.
    throw ToolError("invalid_arguments", "Lumivar 发来的任务数据无法完整读取，Mac 助手没有执行：" +
                                             echoText(job->Damaged));
  }
  ActionPlan plan = agent.planFor(job);
  // A self-authorized plan skips both the authorize step and the cancellation checks below, so its
  // result is returned even if the context has ended.
  if (plan.SelfAuthorized) {
    std::string activity = activityText(plan);
    if (!activity.empty()) agent.setActivity(*job, activity);
    return plan.Run(job->ctx);
  }
  if (agent.authorize) agent.authorize(job, plan);
  // The job may have been cancelled while authorize was running; this check keeps the plan from
  // starting.
  if (job->ctx->done()) throw Cancelled();
  std::string activity = activityText(plan);
  if (!activity.empty()) agent.setActivity(*job, activity);
  Result result = plan.Run(job->ctx);
  if (job->ctx->done()) throw Cancelled();
  return result;
}

}  // namespace

std::string activityText(const ActionPlan& plan) {
  if (!plan.Activity.empty()) return plan.Activity;
  if (!plan.Internal && plan.Class != ClassRead) {
    return std::string(kindVerb(plan.Kind)) + "：" + plan.Label;
  }
  return "";
}

Outcome execute(Agent& agent, const JobPtr& job) {
  try {
    return Outcome{runPipeline(agent, job), false};
  } catch (const AuthLost&) {
    return Outcome{std::nullopt, true};
  } catch (const JobGone&) {
    return Outcome{std::nullopt, false};
  } catch (const Cancelled&) {
    return Outcome{failureResult("cancelled", kCancelledMessage), false};
  } catch (const ToolError& e) {
    return Outcome{failureResult(e.Code, e.Message), false};
  } catch (...) {
    // The fault's text may quote outside input; the stack trace after it is ours.
    const std::string what = echoText(describeCurrentException());
    logf("helper panic: %s\n%s", what, stackTrace());
    return Outcome{failureResult("helper_error", "Mac 助手内部错误：" + what), false};
  }
}

bool report(Agent& agent, const std::string& id, Result result) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    json::Value body = json::Value::record({{"id", id}, {"result", result}});
    PostResult r = agent.service().post(agent.life(), "device/result", body);
    if (r.ok() || r.error == PostError::jobGone) return true;
    if (r.error == PostError::authLost) return false;
    // Sending the same body again would fail again, so the next attempt carries a short failure in
    // its place.
    if (r.error == PostError::tooLarge) {
      result = failureResult("too_large", std::string(kTooLargeMessage) + kTooLargeHint);
    } else if (agent.life()->done()) {
      return true;
    }
    if (attempt < 3 && !agent.pause(agent.life(), Pause::retry, kReportRetryInterval)) return true;
  }
  return true;
}

}  // namespace lumivar
