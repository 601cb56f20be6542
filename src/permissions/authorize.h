#pragma once
// Between planning and running: decides whether a job may run, asks the
// student on this Mac or on the web page when it must, remembers the answers
// and sends the begin notice. Also the planners of "device_rules" and
// "device_choose_folder".
//
// Lifetime: the Authorizer keeps the raw service and UI pointers it is given;
// both must outlive it (the agent owns all three).
//
// Thread safety: every operation may run on many job threads at once; the
// Authorizer has no mutable state of its own.
//
// Waiting: every wait (the local prompt, the folder chooser, web approval
// polling, each request) is bound to the job's context; when it ends, the
// flow raises Cancelled. A web approval answered "pending" is polled without
// limit until that context ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/job.h"
#include "engine/plan.h"
#include "engine/service.h"
#include "permissions/permissions.h"
#include "permissions/settings.h"
#include "ui/ui.h"

namespace lumivar {

struct AuthDeps {
  const Service* service = nullptr;
  UI* ui = nullptr;
  std::function<void(const Job&, const std::string&)> setActivity;
  std::shared_ptr<Permissions> perms;
  std::shared_ptr<Settings> settings;
  // Forgets every conversation's working directory; may be empty.
  std::function<void()> resetWorkingDirectories;

  // Web approval pacing; tests shorten them.
  std::chrono::milliseconds pendingInterval{250};
  std::chrono::milliseconds retryInterval{1000};
  int maxFailures = 20;
  std::chrono::milliseconds folderLimit{115000};
};

class Authorizer {
 public:
  explicit Authorizer(AuthDeps deps);

  // Returns when the job may run; raises ToolError, Cancelled, JobGone or
  // AuthLost otherwise.
  void authorize(const JobPtr& job, const ActionPlan& plan) const;
  // Posts "device/begin"; with an empty app only the id is sent. Not retried:
  // a failure raises "network_error".
  std::string begin(const JobPtr& job, const std::string& app = "",
                    const std::string& operation = "") const;
  // Stores an "always" or "forever" answer for the plan's rule key.
  void remember(const JobPtr& job, const ActionPlan& plan, const std::string& answer) const;
  // What the menu shows for a permanent rule: the verb, "：" and the label.
  static std::string ruleLabel(const ActionPlan& plan);
  // The planner of "device_rules".
  ActionPlan planRules(const JobPtr& job) const;
  // The planner of "device_choose_folder": allowed in every cap, also while
  // paused, never asked about; its run is chooseFolder.
  ActionPlan planChooseFolder(const JobPtr& job) const;
  // Asks for the project folder (115 s); with one, sends the plain begin
  // notice and sets it. None chosen (closed, timed out, cancelled): "denied".
  Result chooseFolder(const JobPtr& job) const;

 private:
  // One approval request: the answer, or a failure worth retrying.
  struct Asked {
    bool ok = false;
    std::string text;  // the approval when ok, else the failure text
  };
  Asked ask(const JobPtr& job, const std::string& label, const std::string& kind) const;
  void askLocal(const JobPtr& job, const ActionPlan& plan) const;
  void askWeb(const JobPtr& job, const ActionPlan& plan) const;
  void setActivity(const Job& job, const std::string& text) const;

  const AuthDeps deps_;
};

}  // namespace lumivar
