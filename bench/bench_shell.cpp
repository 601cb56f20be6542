// The shell tool against its floor: "mac_bash" running `true` with the
// environment cached, next to starting the same shell on a one-line script
// file directly; a cold environment capture next to one `bash -l -i -c
// 'env -0'`. With --peak-memory, runs one command printing about 100 MB and
// prints the process's peak resident size instead.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "files/file_tools.h"
#include "shell/environment.h"
#include "shell/shell_script.h"
#include "shell/shell_tool.h"

namespace lumivar {
namespace {

// Each user gets its own temporary project folder, and the destructor deletes it with everything
// in it. Declare a Setup before the tools that use its folder, so that they are destroyed first.
struct Setup {
  std::string project;
  std::shared_ptr<FileTools> files;
  Setup() {
    std::string tmpl = tempFolder() + "/lumivar-shell-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after
    // this call.
    if (!::mkdtemp(tmpl.data())) ::abort();
    project = tmpl;
    auto settings = std::make_shared<Settings>();
    settings->SetProjectFolder(project);
    files = std::make_shared<FileTools>(settings, std::make_shared<PathLocks>());
  }
  ~Setup() { std::filesystem::remove_all(project); }
};

void BM_MacBashTrue(benchmark::State& state) {
  Setup s;
  auto env = std::make_shared<LoginEnvironment>();
  env->get(background());  // cached before timing
  ShellTool tool(s.files, s.project, env);
  for (auto _ : state) {
    Result r = tool.run(background(), "bench", "true", std::chrono::seconds(30));
    benchmark::DoNotOptimize(r);
  }
}
// The work happens in child processes, so real time is what counts; this thread's CPU time would
// leave out most of it.
BENCHMARK(BM_MacBashTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellOnScriptDirect(benchmark::State& state) {
  const TempFile script(writeScript("true\n"));
  const std::string shell = ShellPath();
  for (auto _ : state) {
    ProcessOptions o;
    o.path = shell;
    o.args = {script.path()};
    // start consumes the options, which is why they are built again in each round.
    auto p = Process::start(std::move(o));
    benchmark::DoNotOptimize(p->wait(background()));
  }
}
BENCHMARK(BM_ShellOnScriptDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureCold(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(captureShellEnvironment(background()));
}
// A fixed count replaces the library's own search for an iteration count, keeping a slow case
// short.
BENCHMARK(BM_CaptureCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_LoginShellEnvDirect(benchmark::State& state) {
  const std::string shell = ShellPath();
  for (auto _ : state) {
    ProcessOptions o;
    o.path = shell;
    o.args = {"-l", "-i", "-c", "env -0"};
    o.onStdout = [](std::string_view) {};
    auto p = Process::start(std::move(o));
    benchmark::DoNotOptimize(p->wait(background()));
  }
}
BENCHMARK(BM_LoginShellEnvDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// ru_maxrss is a high-water mark that never falls, so the first reading comes after the
// environment capture and the second shows only growth beyond that peak. RUSAGE_SELF leaves out
// the shell and seq.
int peakMemory() {
  Setup s;
  auto env = std::make_shared<LoginEnvironment>();
  env->get(background());
  ShellTool tool(s.files, s.project, env);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // With newlines this prints 96,888,897 bytes: 78,888,888 for the numbers up to 9,999,999 and
  // 18,000,009 for the rest.
  Result r = tool.run(background(), "bench", "seq 1 12000000", std::chrono::seconds(300));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("output_truncated=%s peak_rss_before_kib=%ld peak_rss_after_kib=%ld\n",
              r.find("output_truncated") ? "true" : "false", before.ru_maxrss, after.ru_maxrss);
  return 0;
}

}  // namespace
}  // namespace lumivar

int main(int argc, char** argv) {
  // Handled before the benchmarks start, since their allocations would already have raised the
  // peak.
  if (argc > 1 && std::strcmp(argv[1], "--peak-memory") == 0) return lumivar::peakMemory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
