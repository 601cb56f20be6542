#pragma once
// mac_system_info: the machine's model, processor, memory, volumes, graphics
// and storage, read from sysctl, df and system_profiler.
//
// Never fails: a query that fails, prints something unreadable or runs past
// its deadline (5 s for sysctl, 10 s for df, 25 s for system_profiler) only
// leaves its keys out or empty. Every wait ends when ctx ends. No state; safe
// from any thread.

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "hostinfo/host_facts.h"

namespace lumivar {

// The volumes worth reporting from the output of "df -kP": "/",
// "/System/Volumes/Data" and "/Volumes/..." as {"mount", "device",
// "total_bytes", "free_bytes"} in df's order; null when there are none.
json::Value parseVolumes(std::string_view dfOutput);
// parseVolumes of a run of /bin/df.
json::Value volumes(const ContextPtr& ctx, Duration limit = FactLimits{}.df);

// Copies the reported fields of system_profiler's JSON document into rec as
// "hardware", "graphics" and "storage"; adds nothing unless the text is a
// JSON object.
void addProfilerFacts(std::string_view profilerOutput, json::Record& rec);

// The whole result of mac_system_info.
json::Value systemInfo(const ContextPtr& ctx, const FactLimits& limits = {});

}  // namespace lumivar
