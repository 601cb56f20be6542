// The long chaos run: the real helper takes many jobs from a local service
// that fails at random (chaos.h), then loses its pairing (a 401). Prints the
// faults injected, what arrived per job, what stayed behind and the helper's
// memory; exits 1 when a job was lost, repeated or duplicated or a process
// stayed behind.
//
// Usage: bench_chaos <path to lumivar-helper> [jobs] [seed]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "helper_launch.h"
#include "local-service/chaos_run.h"
#include "local-service/service.h"
#include "proc_status.h"

using namespace lumivar;
using namespace std::chrono;

namespace {

using bench::statusKiB;

// Polls about every 100 ms. The condition is tested before the clock, so it runs at least once,
// even with a limit of zero, and once more after the last sleep.
template <typename Pred>
bool within(seconds limit, Pred pred) {
  const auto until = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_chaos <lumivar-helper> [jobs] [seed]\n");
    return 2;
  }
  const size_t jobs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20261216;

  LocalService service(LocalServiceOptions{.takeHold = seconds(1)});
  service.setChaos({.seed = seed, .rates = defaultChaosRates()});
  service.start();

  char dirTemplate[] = "/tmp/lumivar-chaos-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dirTemplate);
  writeChaosProject(dir / "project");
  const std::string settings = (dir / "settings.json").string();
  // The temporary stream is closed at the end of this statement, so the settings are on disk
  // before the helper starts.
  std::ofstream(settings) << R"({"local_cap":0,"project_folder":")" + (dir / "project").string() +
                                 "\"}";
  // The port and code come from the service, so it has to be started before this.
  ProcessOptions p = bench::helperOptions(argv[1], service.port(), service.code(), dir, settings);
  auto started = Process::start(std::move(p));
  if (!started.ok()) {
    std::fprintf(stderr, "cannot start the helper\n");
    return 1;
  }
  Process& helper = *started;
  const pid_t pid = helper.pid();

  // The marker is always six digits, from 100000 to 999999. Seed 1 and pid 500 give 7919 + 500 =
  // 8419, hence 108419. Mixing in the pid lets runs with the same seed tell their processes apart.
  const ChaosPlan plan{.jobs = jobs,
                       .seed = seed,
                       .project = dir / "project",
                       .marker = std::to_string(100000 + (seed * 7919 + ::getpid()) % 900000)};
  std::string rssSeries, anonSeries;
  size_t nextSample = jobs / 10;
  // Takes at most one memory sample per call, then moves the threshold by a tenth of the jobs:
  // with 10,000 jobs, at 1,000 settled, then 2,000 and so on. Below 10 jobs the step is 0 and each
  // call samples.
  const ChaosRunOutcome outcome = runChaosJobs(service, plan, [&](size_t settled) {
    if (settled < nextSample) return;
    rssSeries += " " + std::to_string(statusKiB(pid, "VmRSS"));
    anonSeries += " " + std::to_string(statusKiB(pid, "RssAnon"));
    nextSample += jobs / 10;
  });
  const ChaosReport report = service.chaosReport();
  // Children and memory are looked up by the helper's pid, so these readings must come before the
  // token is revoked and the helper exits.
  const bool childrenGone = within(seconds(30), [&] { return childrenOf(pid).empty(); });
  const size_t children = childrenOf(pid).size();
  const long peak = statusKiB(pid, "VmHWM"), end = statusKiB(pid, "VmRSS");
  const long anonEnd = statusKiB(pid, "RssAnon");

  service.revokeToken();
  // An empty status means the helper was still running after 60 seconds, which fails the run
  // below.
  const auto status = helper.wait(withTimeout(background(), seconds(60)));
  // The result is dropped on purpose: this only gives marked processes up to 30 seconds to end,
  // and the count that follows decides.
  within(seconds(30), [&] { return markedProcesses(plan.marker).empty(); });
  const size_t leaked = markedProcesses(plan.marker).size();

  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::printf("%s", formatChaosReport(report).c_str());
  std::printf("run_finished %s\n", outcome.finished ? "yes" : "no (stalled)");
  std::printf("helper_children_after_run %zu\n", children);
  std::printf("marked_processes_after_exit %zu\n", leaked);
  std::printf("helper_exit_after_401 %s\n",
              status ? status->describe().c_str() : "did not stop within 60 s");
  std::printf("rss_kib_every_tenth%s\n", rssSeries.c_str());
  std::printf("rss_kib_peak %ld\nrss_kib_end %ld\n", peak, end);
  std::printf("rss_anon_kib_every_tenth%s\nrss_anon_kib_end %ld\n", anonSeries.c_str(), anonEnd);
  std::printf("wall_s %.1f\n", static_cast<double>(outcome.wall.count()) / 1000.0);
  // With an error code, a failed removal does not throw, so the verdict is still returned.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  // status is tested before it is dereferenced, so a helper that never stopped gives exit code 1.
  const bool clean = outcome.finished && chaosClean(report) && childrenGone && leaked == 0 &&
                     status && status->success();
  return clean ? 0 : 1;
}
