#pragma once
// A chaos run's jobs: a seeded mix of cheap tool calls (reads, globs, greps in
// a small project, now and then a short shell command, one that leaves a
// process behind, or one that the service cancels while it runs), queued on a
// LocalService a window at a time until every job has settled. The helper
// that takes them is started by the caller, which also ends the run (a 401)
// and looks for what stayed behind.
//
// Every process that a shell job starts has ChaosPlan::marker in its
// arguments, so that a leak shows in the process table.
//
// Thread safety: one run at a time per service, from one thread.
// Time-outs: none on the run as a whole; it gives up only when no job has
// settled for ChaosPlan::stall.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "local-service/chaos.h"
#include "local-service/service.h"

namespace lumivar {

// The fault mix of the end-to-end test and the long run: every fault often
// enough to meet each endpoint many times in a few hundred jobs.
ChaosRates defaultChaosRates();

struct ChaosPlan {
  size_t jobs = 300;
  uint64_t seed = 1;   // the job mix; the service's faults have a seed of their own
  size_t window = 48;  // jobs queued or running at once
  double shellShare = 0.08;
  double cancelShare = 0.02;
  std::filesystem::path project{};  // filled by writeChaosProject; the helper's project folder
  std::string marker{};             // digits only, at least 6
  std::chrono::seconds stall{120};
};

struct ChaosRunOutcome {
  bool finished = false;  // every job settled; false when the run stalled
  size_t submitted = 0;
  std::chrono::milliseconds wall{0};
};

// A few small text files in src/ and docs/.
void writeChaosProject(const std::filesystem::path& dir);

// Queues the plan's jobs and waits until they have settled. onProgress is
// called with the number of settled jobs whenever it has grown.
ChaosRunOutcome runChaosJobs(LocalService& service, const ChaosPlan& plan,
                             const std::function<void(size_t settled)>& onProgress = {});

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string args;
};
// The process table (from ps, so that it reads the same on macOS).
std::vector<ProcessEntry> processTable();
// Processes whose arguments contain the marker.
std::vector<ProcessEntry> markedProcesses(const std::string& marker);
// Processes whose parent is pid.
std::vector<ProcessEntry> childrenOf(pid_t pid);

}  // namespace lumivar
