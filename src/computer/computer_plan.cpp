// Planning "mac_computer": the arguments become a checked action (see
// computer_action.h), read actions run as reads, input actions as actions.

#include "computer/computer_action.h"
#include "computer/computer_tool.h"
#include "engine/serialized.h"

namespace lumivar {

// Only the two access checks are replaced. An action that asks for neither, such as
// cursor_position, is not refused by them.
ComputerPlatform ComputerPlatform::headless() {
  ComputerPlatform p;
  p.checkScreenAccess = headlessAccessRefusal;
  p.checkInputAccess = headlessAccessRefusal;
  return p;
}

ComputerTool::ComputerTool(Platform platform) : platform_(std::move(platform)) {}

ActionPlan ComputerTool::Plan(const JobPtr& job) {
  // Raises before a plan exists, so apart from the late arguments a bad request never reaches a
  // run function.
  ComputerAction parsed = parseComputerAction(job->args);
  ActionPlan plan;
  const std::string scope = job->Scope;
  if (auto* read = std::get_if<ReadStep>(&parsed)) {
    plan.Class = ClassRead;
    plan.Kind = "read";
    plan.Label = read->name;
    plan.RuleKey = "read";
    // The closure owns its scope and action but holds the tool by pointer.
    plan.Run = serialized([this, scope, action = std::move(read->action)](const ContextPtr& ctx) {
      return runRead(ctx, scope, action);
    });
  } else {
    InputStep& step = std::get<InputStep>(parsed);
    plan.Class = ClassAction;
    plan.Kind = "computer";
    // The label has to be taken before the closure below moves the step away.
    plan.Label = inputLabel(step.action);
    plan.RuleKey = "computer";
    plan.Run = serialized([this, scope, step = std::move(step)](const ContextPtr& ctx) {
      return runInput(ctx, scope, step);
    });
  }
  return plan;
}

}  // namespace lumivar
