#pragma once
// A planner's verdict on a job: what the action is, how much it can change,
// how an approval of it is remembered, and the function that performs it.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "engine/tool.h"

namespace lumivar {

enum class ToolClass { ClassRead = 0, ClassEdit = 1, ClassAction = 2 };
inline constexpr ToolClass ClassRead = ToolClass::ClassRead;
inline constexpr ToolClass ClassEdit = ToolClass::ClassEdit;
inline constexpr ToolClass ClassAction = ToolClass::ClassAction;

struct ActionPlan {
  ToolClass Class = ClassRead;
  std::string Kind{};
  std::string Label{};
  std::string RuleKey{};
  bool InsideProject = false;
  bool Internal = false;
  bool PausedOK = false;
  bool DenyReadOnly = false;
  // The run asks the student and tells the service itself (the folder
  // chooser): no authorization, and its result stands even when the job's
  // context ended meanwhile.
  bool SelfAuthorized = false;
  std::string Activity{};
  // Performs the action with the job's context; raises ToolError or Cancelled.
  std::function<Result(const ContextPtr&)> Run{};
};

// The Chinese verb shown to the student for a plan's kind.
std::string_view kindVerb(std::string_view kind);

// A name (server, tool, plugin, repository) as one part of a rule key. Keys
// are compared after lower-casing, so the part must survive that and still
// tell names apart: every byte other than a-z, 0-9, ".", "_" and "-" becomes
// "%" and two lower-case hex digits ("Docs" -> "%44ocs", ":" -> "%3a"). Names
// made only of the kept bytes stay as they are, so keys stored before for
// such names still match.
std::string ruleKeyPart(std::string_view name);

}  // namespace lumivar
