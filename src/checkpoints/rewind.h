#pragma once
// "device_rewind": undoes every file change the assistant made in some turns
// of a conversation scope, from the checkpoint store. Each file gets back its
// content from before the earliest of those changes; files the assistant
// created are deleted. A file changed by someone else since the assistant's
// last change is reported as a conflict unless the rewind is forced; the
// checkpoints of the turns are deleted only when there was no conflict.
// Files are reached only through the folders that the assistant's first
// change went through (their identities are recorded with the change), and
// never through a link in their own name; any other folder or link on the
// way is a conflict even for a forced rewind, as is a damaged manifest of a
// requested turn. Files whose paths differ only in letter case are one file
// where the volume ignores case (the path locks' rule).
//
// Thread-safe. A rewind takes the path locks of all its files at once (the
// order every holder of several path locks uses) before it reads or writes
// any, and the store's mutex briefly for each manifest read and for the final
// removal. Waiting for the locks ends with Cancelled when the job's context
// ends; between files the context is checked again.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/path_locks.h"
#include "checkpoints/checkpoints.h"
#include "engine/job.h"
#include "engine/plan.h"

namespace lumivar {

// The rewind result: ok, restored, deleted, conflicts (path and reason),
// missing_turns; the lists are always present. A null store knows no turn:
// every requested turn is missing.
Result Rewind(Checkpoints* store, const ContextPtr& ctx, PathLocks& locks, const std::string& scope,
              const std::vector<std::string>& turns, bool force);

class RewindTool {
 public:
  // store may be null (no data directory); locks are the file tools' own, so
  // that a rewind and the write and edit tools exclude each other per file.
  RewindTool(std::shared_ptr<Checkpoints> store, std::shared_ptr<PathLocks> locks);

  // "device_rewind": scope (optional text, the job's scope when absent),
  // turns (required, not empty), force (optional bool).
  ActionPlan PlanRewind(const JobPtr& job) const;

 private:
  std::shared_ptr<Checkpoints> store_;
  std::shared_ptr<PathLocks> locks_;
};

}  // namespace lumivar
