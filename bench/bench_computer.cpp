// "mac_computer" on the simulated Mac, the way a job runs it (plan, then the
// serialized run), with the real pauses:
//   - screenshots of the default display (1512 x 982 points at scale 2, so a
//     3024 x 1964 capture) scaled to 1232 x 800 and sent as JPEG: the
//     helper's own CPU per screenshot, and the capture stand-in's apart;
//   - a "type" of 1,000 characters: wall time and the helper's CPU, with the
//     fakes recording events (as in the tests) and without (LUMIVAR_SIM_DIR
//     unset: the fakes then only answer).
//
//   bench_computer ROOT [SCREENSHOTS]   ROOT: a simulated-Mac root (build/mac)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/temp_file.h"
#include "computer/computer_tool.h"
#include "platform/locations.h"

namespace lumivar {
namespace {

double cpuMs(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double nowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

Result runJob(ComputerTool& tool, const std::string& args) {
  auto job = std::make_shared<Job>();
  job->Tool = "mac_computer";
  job->Scope = "bench";
  job->args = Args(*json::tryParse(args));
  job->ctx = background();
  return tool.Plan(job).Run(job->ctx);
}

struct Figures {
  double wall = 0, self = 0, children = 0;
};

template <class F>
Figures measure(F f) {
  const double w0 = nowMs(), s0 = cpuMs(RUSAGE_SELF), c0 = cpuMs(RUSAGE_CHILDREN);
  f();
  return {nowMs() - w0, cpuMs(RUSAGE_SELF) - s0, cpuMs(RUSAGE_CHILDREN) - c0};
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_computer ROOT [SCREENSHOTS]\n");
    return 2;
  }
  setPlatformRootForTesting(std::filesystem::absolute(argv[1]).string());
  const int shots = argc > 2 ? std::atoi(argv[2]) : 20;
  Expected<TempDir> sim = TempDir::create(tempFolder(), "lumivar-bench-sim-");
  if (!sim.ok()) return 1;
  ::setenv("LUMIVAR_SIM_DIR", sim->path().c_str(), 1);

  ComputerTool tool;
  // The first run binds the frameworks and warms the caches.
  Result first = runJob(tool, R"({"action": "screenshot"})");
  std::printf("screenshot: %s x %s pixels, %zu base64 bytes\n",
              first.find("image_width")->asNumber()->text.c_str(),
              first.find("image_height")->asNumber()->text.c_str(),
              first.find("image")->asString()->size());
  const Figures s = measure([&] {
    for (int i = 0; i < shots; ++i) runJob(tool, R"({"action": "screenshot"})");
  });
  std::printf("%-52s %9s %9s %9s\n", "per screenshot (3024x1964 -> 1232x800)", "wall ms",
              "helper ms", "capture ms");
  std::printf("%-52s %9.1f %9.1f %9.1f\n", "mac_computer screenshot", s.wall / shots,
              s.self / shots, s.children / shots);

  std::string text;
  while (text.size() < 1000) text += "The quick brown fox jumps over the lazy dog. ";
  text.resize(1000);
  const std::string typeArgs =
      R"({"action": "type", "screenshot_after": false, "text": ")" + text + R"("})";
  std::printf("%-52s %9s %9s\n", "type of 1,000 characters", "wall ms", "helper ms");
  const Figures recorded = measure([&] { runJob(tool, typeArgs); });
  std::printf("%-52s %9.1f %9.1f\n", "events recorded to events.jsonl", recorded.wall,
              recorded.self);
  ::unsetenv("LUMIVAR_SIM_DIR");
  const Figures quiet = measure([&] { runJob(tool, typeArgs); });
  std::printf("%-52s %9.1f %9.1f\n", "events not recorded", quiet.wall, quiet.self);
  return 0;
}

}  // namespace
}  // namespace lumivar

int main(int argc, char** argv) { return lumivar::main(argc, argv); }
