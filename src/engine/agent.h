#pragma once
// The job engine: asks the service for jobs with up to six slots, runs each on
// its own thread, keeps the heartbeat, shows activity in the UI and stops
// cleanly when the pairing is lost or the user quits.
//
// Thread safety: every public operation may be called from any thread. `mu_`
// guards the job and activity maps and the ending reason; no request, UI call
// or cancellation is made while it is held.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/tasks.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "engine/service.h"
#include "ui/ui.h"

namespace lumivar {

inline constexpr int kSlots = 6;
inline constexpr auto kHeartbeatInterval = std::chrono::milliseconds(2500);
inline constexpr auto kShutdownWait = std::chrono::seconds(8);
inline constexpr auto kRevokeLimit = std::chrono::seconds(4);
inline constexpr auto kBackoffStep = std::chrono::seconds(1);
inline constexpr auto kBackoffMax = std::chrono::seconds(15);
inline constexpr auto kReportRetryInterval = std::chrono::seconds(1);

// The waits between requests, for Options::pause.
enum class Pause { heartbeat, backoff, retry };

// A tool family's planner: validates the arguments and returns the plan.
using Planner = std::function<ActionPlan(const JobPtr&)>;

class Agent {
 public:
  struct Options {
    std::string origin;  // ends in "/"
    std::string token;
    std::shared_ptr<UI> ui;
    // Carries every request; a new HttpClient when empty.
    std::shared_ptr<HttpTransport> transport;
    std::string dataDir;
    // The project name for the heartbeat; nullopt sends null.
    std::function<std::optional<std::string>()> projectName;
    // Waits d or until ctx ends (true when d passed): the heartbeat interval,
    // the take back-off and the pause between report attempts. sleepCtx when
    // empty; tests record what is asked and wait less.
    std::function<bool(const ContextPtr& ctx, Pause why, Duration d)> pause;
  };

  explicit Agent(Options options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The take loop; returns after the agent has stopped and everything is closed.
  void Run();
  // Cancels the life context and every job. Safe to call repeatedly.
  void Stop();
  void CancelAll();
  // Ends this Mac's pairing at the service, bounded to 4 s; the outcome is ignored.
  void Revoke();
  std::vector<std::string> RunningIDs() const;

  // Called once when the loop has ended, with "auth" or "stopped". Set before Run.
  std::function<void(const std::string& reason)> Stopped;
  // Called by Run after the jobs have ended (background commands, MCP connections).
  std::vector<std::function<void()>> onShutdown;

  // The registry: tool families register their planners before Run.
  void registerTool(const std::string& name, Planner planner);
  ActionPlan planFor(const JobPtr& job) const;
  // Decides whether the plan may run; returns normally or raises. Installed by
  // the permission layer; without one every plan runs.
  std::function<void(const JobPtr&, const ActionPlan&)> authorize;

  void setActivity(const Job& job, const std::string& text);
  void clearActivity(const Job& job);
  // Waits as Options::pause does.
  bool pause(const ContextPtr& ctx, Pause why, Duration d) const;

  const Service& service() const { return service_; }
  const ContextPtr& life() const { return life_; }
  UI& ui() const { return *ui_; }
  const std::string& dataDir() const { return dataDir_; }

  // Registers a job from a take answer's "job"; nullptr when there is none
  // (not an object, no usable id, or an id that is already running). A
  // non-empty `damaged` says why the record could not be read whole: the job
  // is then only reported as failed.
  JobPtr newJob(const json::Value& record, std::string damaged = {});
  // Runs one job to its reported result; false when the pairing was lost.
  bool runJob(const JobPtr& job);
  // Records the first reason the loop ends and cancels life.
  void end(const std::string& reason);

 private:
  void heartbeat();
  std::string busyTextLocked() const REQUIRES(mu_);

  Service service_;
  std::shared_ptr<UI> ui_;
  std::string dataDir_;
  std::function<std::optional<std::string>()> projectName_;
  std::function<bool(const ContextPtr&, Pause, Duration)> pause_;
  ContextPtr life_;
  std::map<std::string, Planner> planners_;

  mutable Mutex mu_;
  std::map<std::string, JobPtr> jobs_ GUARDED_BY(mu_);
  struct ActivityEntry {
    std::string text;
    uint64_t seq;
  };
  std::map<std::string, ActivityEntry> activity_ GUARDED_BY(mu_);
  uint64_t activitySeq_ GUARDED_BY(mu_) = 0;
  std::string ending_ GUARDED_BY(mu_);

  // Threads kept for the next jobs: a job then starts without a new thread.
  TaskGroup jobTasks_{static_cast<size_t>(kSlots)};
};

}  // namespace lumivar
