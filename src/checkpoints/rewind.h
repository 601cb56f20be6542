#pragma once
// "device_rewind": undoes every file change the assistant made in some turns
// of a conversation scope, from the checkpoint store. Each file gets back its
// content from before the earliest of those changes; files the assistant
// created are deleted. A file changed by someone else since the assistant's
// last change is reported as a conflict unless the rewind is forced; the
// checkpoints of the turns are deleted only when there was no conflict.
//
// Thread-safe. A rewind takes the path locks of all its files at once (the
// order every holder of several path locks uses) before it reads or writes
// any, and the store's mutex briefly for each manifest read and for the final
// removal. Waiting for the locks ends with Cancelled when the job's context
// ends; between files the context is checked again.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoints/checkpoints.h"
#include "engine/context.h"
#include "engine/job.h"
#include "engine/plan.h"

namespace lumivar {

// The file tools' path locks as a rewind sees them.
struct RewindLocks {
  // The lock key of a path: paths with equal keys are one file.
  std::function<std::string(std::string_view path)> key;
  // Takes the locks of all paths, or raises Cancelled owning none; the
  // returned function releases them.
  std::function<std::function<void()>(const ContextPtr&, const std::vector<std::string>&)> lockAll;
};

// The rewind result: ok, restored, deleted, conflicts (path and reason),
// missing_turns; the lists are always present. A null store knows no turn:
// every requested turn is missing.
Result Rewind(Checkpoints* store, const ContextPtr& ctx, const RewindLocks& locks,
              const std::string& scope, const std::vector<std::string>& turns, bool force);

class RewindTool {
 public:
  // store may be null (no data directory).
  RewindTool(std::shared_ptr<Checkpoints> store, RewindLocks locks);

  // "device_rewind": scope (optional text, the job's scope when absent),
  // turns (required, not empty), force (optional bool).
  ActionPlan PlanRewind(const JobPtr& job) const;

 private:
  std::shared_ptr<Checkpoints> store_;
  RewindLocks locks_;
};

}  // namespace lumivar
