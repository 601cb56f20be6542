#pragma once
// The road of one job: plan, authorize, run, and deliver the result.

#include <optional>
#include <string>

#include "engine/agent.h"

namespace lumivar {

struct Outcome {
  std::optional<Result> result;  // none when the service withdrew the job
  bool authLost = false;
};

inline constexpr const char* kCancelledMessage = "操作已停止。";
inline constexpr const char* kTooLargeHint = "请缩小范围后重试（例如用 offset/limit 分段读取）。";

// The whole pipeline for one job; never lets an exception escape.
Outcome execute(Agent& agent, const JobPtr& job);
// Delivers a result in up to three attempts; false only when the pairing was lost.
bool report(Agent& agent, const std::string& id, Result result);
// The plan's activity line ("" for none).
std::string activityText(const ActionPlan& plan);

}  // namespace lumivar
