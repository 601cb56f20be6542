#include "engine/agent.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "engine/dispatch.h"

namespace lumivar {

namespace {

// Counting semaphore whose wait ends with a context.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool acquire(const ContextPtr& ctx) {
    MutexLock lk(mu_);
    if (!waitCtx(ctx, mu_, cv_, [&]() REQUIRES(mu_) { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() {
    MutexLock g(mu_);
    ++free_;
    cv_.notifyOne();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int free_ GUARDED_BY(mu_);
};

// Null for a missing key as well as for a value that is not text. The pointer refers into v.
const std::string* stringAt(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->asString() : nullptr;
}

}  // namespace

Agent::Agent(Options o)
    : service_(o.origin, o.token,
               o.transport ? std::move(o.transport) : std::make_shared<HttpClient>()),
      ui_(std::move(o.ui)),
      dataDir_(std::move(o.dataDir)),
      projectName_(std::move(o.projectName)),
      pause_(std::move(o.pause)),
      life_(withCancel(background())) {}

Agent::~Agent() { Stop(); }

// False means that ctx ended; both loops take it as the signal to stop.
bool Agent::pause(const ContextPtr& ctx, Pause why, Duration d) const {
  return pause_ ? pause_(ctx, why, d) : sleepCtx(ctx, d);
}

// planFor reads this map without a lock, so registration must be finished before Run starts. A
// repeated name replaces the earlier planner.
void Agent::registerTool(const std::string& name, Planner planner) {
  planners_[name] = std::move(planner);
}

ActionPlan Agent::planFor(const JobPtr& job) const {
  auto it = planners_.find(job->Tool);
  if (it == planners_.end()) {
    throw ToolError("unsupported_tool", "这个版本的 Mac 助手不支持 " + echoText(job->Tool) +
                                            "。请在 Lumivar 网页下载最新助手。");
  }
  return it->second(job);
}

void Agent::Run() {
  std::thread beat([this] { heartbeat(); });
  // Shared with the job threads, which may outlive this call after the 8 s wait.
  auto slots = std::make_shared<Slots>(kSlots);
  int failures = 0;
  while (!life_->done()) {
    if (!slots->acquire(life_)) break;
    json::Array running;
    for (auto& id : RunningIDs()) running.emplace_back(id);
    json::Value body = json::Value::record(
        {{"version", 13}, {"platform", "macos"}, {"arch", "amd64"}, {"jobs", std::move(running)}});
    PostResult r = service_.post(life_, "device/take", body);
    if (r.error == PostError::authLost) {
      slots->release();
      end("auth");
      break;
    }
    if (!r.ok() && !r.damagedJob) {
      slots->release();
      if (life_->done()) break;
      ++failures;
      ui_->SetConnected(false);
      logf("take failed (%d): %s", failures, echoText(r.text));
      const Duration wait = std::min<Duration>(failures * kBackoffStep, kBackoffMax);
      if (!pause(life_, Pause::backoff, wait)) break;
      continue;
    }
    ui_->SetConnected(true);
    failures = 0;
    JobPtr job;
    if (r.damagedJob) {
      logf("take answer damaged, job %s reported as failed: %s",
           echoText(*r.damagedJob->find("id")->asString()), echoText(r.text));
      job = newJob(*r.damagedJob, r.text);
    } else if (r.jobIdInexact) {
      // Run, it would report to an id the service never sent, and two such
      // ids would name one job.
      logf("job %s not run: its id holds a lone surrogate escape and cannot be kept exactly",
           echoText(*r.answer.find("job")->find("id")->asString()));
    } else if (const json::Value* record = r.answer.find("job")) {
      job = newJob(*record);
    }
    if (!job) {
      slots->release();
      continue;
    }
    jobTasks_.spawn([this, job, slots] {
      if (!runJob(job)) end("auth");
      slots->release();
    });
  }
  life_->cancel();
  if (!jobTasks_.waitAll(Clock::now() + kShutdownWait)) {
    logf("some jobs did not stop in time");
  }
  beat.join();
  for (auto& f : onShutdown) f();
  std::string reason;
  {
    MutexLock g(mu_);
    reason = ending_.empty() ? "stopped" : ending_;
  }
  logf("agent stopped: %s", reason);
  if (Stopped) Stopped(reason);
}

void Agent::heartbeat() {
  while (pause(life_, Pause::heartbeat, kHeartbeatInterval)) {
    std::vector<std::string> sent = RunningIDs();
    json::Array jobs(sent.begin(), sent.end());
    std::optional<std::string> folder = projectName_ ? projectName_() : std::nullopt;
    json::Value body = json::Value::record(
        {{"folder", folder ? json::Value(*folder) : json::Value()}, {"jobs", std::move(jobs)}});
    PostResult r = service_.post(life_, "device/heartbeat", body);
    if (r.error == PostError::authLost) {
      end("auth");
      return;
    }
    if (!r.ok()) continue;
    std::set<std::string> wanted;
    const json::Value* list = r.answer.find("jobs");
    if (list && list->isArray()) {
      for (const auto& v : *list->asArray()) {
        if (const std::string* s = v.asString()) wanted.insert(*s);
      }
    } else if (const std::string* one = stringAt(r.answer, "job")) {
      wanted.insert(*one);
    }
    for (const auto& id : sent) {
      if (wanted.count(id)) continue;
      JobPtr job;
      {
        MutexLock g(mu_);
        auto it = jobs_.find(id);
        if (it != jobs_.end()) job = it->second;
      }
      if (job) {
        logf("server no longer wants job %s: cancelling", echoText(id));
        job->ctx->cancel();
      }
    }
  }
}

JobPtr Agent::newJob(const json::Value& record, std::string damaged) {
  if (!record.isObject()) return nullptr;
  const std::string* id = stringAt(record, "id");
  if (!id || id->empty()) return nullptr;
  auto job = std::make_shared<Job>();
  job->ID = *id;
  job->Damaged = std::move(damaged);
  auto text = [&](std::string_view key) {
    const std::string* s = stringAt(record, key);
    return s ? *s : std::string();
  };
  job->Tool = text("tool");
  job->Scope = text("scope");
  job->Thread = text("thread");
  job->Turn = text("turn");
  const json::Value* args = record.find("arguments");
  job->args = Args(args && args->isObject() ? *args : json::Value::object());
  if (const std::string* mode = stringAt(record, "mode")) {
    job->Mode = *mode;
  } else {
    const json::Value* pre = record.find("preapproved");
    job->Mode = pre && pre->asBool() && *pre->asBool() ? "bypassPermissions" : "default";
  }
  const std::string* approval = stringAt(record, "approval");
  job->WebApproval = approval && *approval == "web";
  job->ctx = withCancel(life_);
  {
    MutexLock g(mu_);
    if (!jobs_.count(job->ID)) {
      jobs_.emplace(job->ID, job);
      return job;
    }
  }
  job->ctx->cancel();
  return nullptr;
}

bool Agent::runJob(const JobPtr& job) {
  auto start = Clock::now();
  Outcome out = execute(*this, job);
  {
    MutexLock g(mu_);
    jobs_.erase(job->ID);
  }
  clearActivity(*job);
  job->ctx->cancel();
  if (out.authLost) return false;
  if (!out.result) return true;
  const json::Value* ok = out.result->find("ok");
  bool okValue = ok && ok->asBool() && *ok->asBool();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  logf("job %s %s ok=%s %dms", echoText(job->Tool), echoText(job->Mode), okValue ? "true" : "false",
       static_cast<long long>(ms));
  return report(*this, job->ID, *out.result);
}

void Agent::Stop() {
  life_->cancel();
  CancelAll();
}

void Agent::CancelAll() {
  std::vector<JobPtr> all;
  {
    MutexLock g(mu_);
    for (auto& [id, job] : jobs_) all.push_back(job);
  }
  for (auto& job : all) job->ctx->cancel();
}

void Agent::Revoke() {
  // Built on background() because life_ may already be cancelled, which would end the request at
  // once.
  auto ctx = withTimeout(background(), kRevokeLimit);
  service_.post(ctx, "device/revoke", json::Value::object());
}

std::vector<std::string> Agent::RunningIDs() const {
  std::vector<std::string> ids;
  MutexLock g(mu_);
  for (auto& [id, job] : jobs_) ids.push_back(id);  // map order is byte-wise ascending
  return ids;
}

void Agent::end(const std::string& reason) {
  {
    MutexLock g(mu_);
    if (ending_.empty()) ending_ = reason;
  }
  life_->cancel();
}

// The caller holds mu_. With two entries numbered 3 and 5, the result is the count 2 followed by
// the text of entry 5.
std::string Agent::busyTextLocked() const {
  if (activity_.empty()) return "";
  const ActivityEntry* newest = nullptr;
  for (auto& [id, e] : activity_) {
    if (!newest || e.seq > newest->seq) newest = &e;
  }
  if (activity_.size() == 1) return newest->text;
  return "执行 " + std::to_string(activity_.size()) + " 项：" + newest->text;
}

void Agent::setActivity(const Job& job, const std::string& text) {
  std::string busy;
  {
    MutexLock g(mu_);
    activity_[job.ID] = ActivityEntry{text, ++activitySeq_};
    busy = busyTextLocked();
  }
  ui_->SetBusy(busy);
}

void Agent::clearActivity(const Job& job) {
  std::string busy;
  bool had;
  {
    MutexLock g(mu_);
    had = activity_.erase(job.ID) > 0;
    busy = busyTextLocked();
  }
  if (had) ui_->SetBusy(busy);
}

}  // namespace lumivar
