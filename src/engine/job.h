#pragma once
// One tool call, from registration until its result is reported.

#include <memory>
#include <string>

#include "base/context.h"
#include "engine/tool.h"

namespace lumivar {

struct Job {
  std::string ID;
  std::string Tool;
  std::string Mode;
  std::string Scope;
  std::string Thread;
  std::string Turn;
  Args args;
  bool WebApproval = false;
  // Not empty: why the job's record could not be read whole. Such a job never
  // runs; it is reported as failed, so that it is not silently lost.
  std::string Damaged;
  // Child of the agent's life; cancelled when the job ends, is stopped by the
  // user or the service, or the agent stops.
  ContextPtr ctx;
};
using JobPtr = std::shared_ptr<Job>;

}  // namespace lumivar
