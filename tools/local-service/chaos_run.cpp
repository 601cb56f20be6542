/*
 * Feeds a seeded mix of jobs to a running service and watches them settle, and reads the process
 * table for what they left behind. The job loop keeps a bounded number of jobs open: once the
 * window is full, it waits for one more to settle before each submission, then for all of them at
 * the end. Both waits share one stall clock, which restarts whenever the settled count is seen to
 * change. The marker in the shell commands ties the two halves together, since the process search
 * looks for it in the arguments.
 */
#include "local-service/chaos_run.h"

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/process.h"

namespace lumivar {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChaosRates defaultChaosRates() {
  return {.serverError = 0.03,
          .conflict = 0.01,
          .tooLarge = 0.02,
          .dropBeforeRead = 0.02,
          .dropAfterRead = 0.02,
          .slowBody = 0.03};
}

void writeChaosProject(const fs::path& dir) {
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "docs");
  for (int i = 0; i < 8; ++i) {
    std::ofstream out(dir / "src" / fmt::format("f{}.txt", i));
    for (int line = 0; line < 20; ++line) out << fmt::format("file {} line {}\n", i, line);
  }
  std::ofstream(dir / "docs" / "notes.md") << "# Notes\nline 3 of the notes\n";
}

namespace {

// Each job uses two numbers from rng: u picks the kind of tool and k varies its arguments and
// scope, so the seed alone fixes the mix for a given plan.
json::Value chaosJob(std::mt19937_64& rng, const ChaosPlan& plan, bool& cancel) {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  const int k = static_cast<int>(rng() % 8);
  const std::string& m = plan.marker;
  std::string tool;
  json::Object args;
  cancel = false;
  if (u < plan.cancelShare) {
    // Runs until the heartbeat tells the helper the job is no longer wanted.
    tool = "mac_bash";
    // The marker becomes the decimal part of the duration, which is why it must be digits: 123456
    // gives "sleep 20.123456".
    args["command"] = fmt::format("sleep 20.{}", m);
    cancel = true;
  } else if (u < plan.cancelShare + plan.shellShare) {
    tool = "mac_bash";
    // Every third one leaves a sleeping child behind when the shell ends.
    args["command"] =
        k % 3 == 0 ? fmt::format("sleep 30.{} & echo started", m) : fmt::format("sleep 0.0{}", m);
  } else if (u < 0.55) {
    // The bounds 0.55 and 0.85 are fixed, so larger shell and cancel shares eat into the reads
    // first. With the default shares, reads get 0.10 to 0.55, or 45% of the jobs.
    tool = "mac_read";
    args["file_path"] = (plan.project / "src" / fmt::format("f{}.txt", k)).string();
  } else if (u < 0.85) {
    tool = "mac_glob";
    args["pattern"] = k % 2 == 0 ? "**/*.txt" : "docs/*.md";
  } else {
    tool = "mac_grep";
    args["pattern"] = fmt::format("line {}", k);
    args["output_mode"] = "files_with_matches";
  }
  return json::Value(json::Object{{"tool", tool},
                                  {"scope", fmt::format("chaos-{}", k % 3)},
                                  {"turn", "t1"},
                                  {"mode", "bypassPermissions"},
                                  {"arguments", json::Value(std::move(args))}});
}

}  // namespace

ChaosRunOutcome runChaosJobs(LocalService& service, const ChaosPlan& plan,
                             const std::function<void(size_t)>& onProgress) {
  const auto start = Clock::now();
  std::mt19937_64 rng(plan.seed);
  // The service counts settled jobs over its whole life, so jobs from before this run are
  // subtracted.
  const size_t base = service.settled();
  size_t seen = base;
  auto lastProgress = Clock::now();
  // Until n jobs have settled; false when none settles for plan.stall.
  auto waitSettled = [&](size_t n) {
    for (;;) {
      // Waiting in short slices lets progress be reported and the stall checked while the target
      // is still far off.
      const bool enough = service.waitSettled(n, 200ms);
      const size_t now = service.settled();
      if (now != seen) {
        seen = now;
        lastProgress = Clock::now();
        if (onProgress) onProgress(now - base);
      }
      if (enough) return true;
      if (Clock::now() - lastProgress > plan.stall) return false;
    }
  };
  ChaosRunOutcome outcome;
  auto finish = [&](bool finished) {
    outcome.finished = finished;
    outcome.wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return outcome;
  };
  for (size_t i = 0; i < plan.jobs; ++i) {
    // With a window of 48 and 48 jobs submitted, this waits until 1 has settled; with 49
    // submitted, until 2 have.
    if (outcome.submitted >= plan.window &&
        !waitSettled(base + outcome.submitted - plan.window + 1))
      return finish(false);
    bool cancel = false;
    const std::string id = service.submit(chaosJob(rng, plan, cancel));
    if (cancel) service.cancel(id);
    ++outcome.submitted;
  }
  return finish(waitSettled(base + outcome.submitted));
}

std::vector<ProcessEntry> processTable() {
  std::vector<ProcessEntry> table;
  // The "=" after each column name keeps ps from printing a header line.
  std::istringstream in(commandOutput(30s, "ps", {"-A", "-o", "pid=,ppid=,args="}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ProcessEntry e;
    if (!(fields >> e.pid >> e.parent)) continue;
    // The arguments are the rest of the line, spaces included; an entry without them is kept with
    // args empty.
    std::getline(fields >> std::ws, e.args);
    table.push_back(std::move(e));
  }
  return table;
}

// This is a plain substring search, so a short marker could match unrelated processes.
std::vector<ProcessEntry> markedProcesses(const std::string& marker) {
  std::vector<ProcessEntry> out;
  for (ProcessEntry& e : processTable()) {
    if (e.args.find(marker) != std::string::npos) out.push_back(std::move(e));
  }
  return out;
}

std::vector<ProcessEntry> childrenOf(pid_t pid) {
  std::vector<ProcessEntry> out;
  for (ProcessEntry& e : processTable()) {
    if (e.parent == pid) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace lumivar
