// "device_context" through the real helper binary and the local service, on a
// project with 1,000 skills, 200 agents, 200 commands and a git repository of
// 10,000 files, next to the sum of the same four git commands run directly
// from a shell on the same repository. Prints the medians and their ratio.
//
// Usage: bench_context <path to lumivar-helper> [runs]

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "helper_launch.h"
#include "local-service/service.h"
#include "stats.h"

using namespace lumivar;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

using lumivar::bench::median;

// Missing parent folders are made first, so callers can name deep paths in any order; a file
// already at the path is replaced.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs a script through /bin/sh with a ten-minute limit and reports a failure on stderr together
// with the script and its output. An empty env leaves the option unset instead of passing an empty
// environment.
bool sh(const std::string& script, const std::vector<std::string>& env = {}) {
  ProcessOptions o{.path = "/bin/sh", .args = {"-c", script}};
  if (!env.empty()) o.env = env;
  RunOutput r = runWithTimeout(background(), std::move(o), minutes(10));
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n%s\n", script.c_str(), r.failure().value_or("").c_str(),
                 r.output.c_str());
  }
  return r.ok();
}

// Everything here is written before the repository exists, so the later "git add -A" picks up the
// configuration as well: 3,000 skill files, 400 agents and commands and KORVEL.md beside the
// 10,000 sources.
void buildProject(const fs::path& project) {
  const fs::path k = project / ".korvel";
  const std::string body(1500, 'x');
  for (int i = 0; i < 1000; ++i) {
    const fs::path s = k / "skills" / ("skill-" + std::to_string(i));
    put(s / "SKILL.md", "---\nname: skill " + std::to_string(i) + "\n---\n" + body + "\n");
    put(s / "reference.md", body);
    put(s / "scripts" / "run.sh", "#!/bin/sh\necho run\n");
  }
  for (int i = 0; i < 200; ++i) {
    put(k / "agents" / ("agent-" + std::to_string(i) + ".md"), body);
    put(k / "commands" / ("command-" + std::to_string(i) + ".md"), body);
  }
  put(project / "KORVEL.md", "Project rules.\n");
  // 10,000 tracked files in 100 folders, a few of them changed afterwards.
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      // The folder and file numbers both go into the text: src/d3/f7.c holds "int v7 = 3;".
      put(project / "src" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".c"),
          "int v" + std::to_string(f) + " = " + std::to_string(d) + ";\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_context <lumivar-helper> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  // A writable array, because mkdtemp replaces the X's in place.
  char dirTemplate[] = "/tmp/lumivar-bench-context-XXXXXX";
  const fs::path dir = ::mkdtemp(dirTemplate);
  const fs::path project = dir / "project";
  buildProject(project);
  const std::string q = "'" + project.string() + "'";
  // Identity and signing are set on each commit, so the result does not depend on the user's git
  // configuration. The three step commits change nothing and need --allow-empty. With "start" they
  // make four commits for the log, and the two echoes leave one modified and one untracked file
  // for the status.
  if (!sh("cd " + q +
          " && git init -q && git add -A && git -c user.name=B -c user.email=b@e "
          "-c commit.gpgsign=false commit -q -m start && for i in 1 2 3; do "
          "git -c user.name=B -c user.email=b@e -c commit.gpgsign=false commit -q "
          "--allow-empty -m step$i; done && echo x >> src/d1/f1.c && echo y > src/new.c")) {
    return 1;
  }
  // git from a folder on the login PATH (no developer tools here).
  const fs::path gitBin = dir / "gitbin";
  fs::create_directories(gitBin);
  sh("ln -s \"$(command -v git)\" '" + (gitBin / "git").string() + "'");
  // The helper gets dir as HOME and bash as SHELL, so a login bash reads this file. It has to
  // exist before the helper starts. $PATH is written literally and expanded by that shell.
  put(dir / ".bash_profile", "export PATH=\"" + gitBin.string() + ":$PATH\"\n");
  // The raw string stops inside the project_folder value; the last piece closes the quote and the
  // object.
  put(dir / "settings.json", R"({"local_cap":0,"project_folder":")" + project.string() + "\"}");

  LocalServiceOptions so;
  so.takeHold = seconds(20);
  LocalService service(so);
  service.start();
  ProcessOptions p = bench::helperOptions(argv[1], service.port(), service.code(), dir,
                                          (dir / "settings.json").string());
  auto started = Process::start(std::move(p));
  if (!started.ok()) {
    std::fprintf(stderr, "cannot start the helper\n");
    return 1;
  }
  Process& helper = *started;

  // One full round trip: submit, wait up to 60 seconds, then drop the job from the service. The
  // result is empty on a time-out.
  auto job = [&]() -> std::optional<json::Value> {
    auto id = service.submit(json::Value(json::Object{{"tool", "device_context"}}));
    auto r = service.waitResult(id, seconds(60));
    service.forget(id);
    return r;
  };
  // Warm up: the login environment, the connections and the file cache.
  for (int i = 0; i < 3; ++i) {
    auto r = job();
    const json::Value* git = r ? r->find("git") : nullptr;
    // Requiring a git object here stops the benchmark before timing if the helper cannot produce
    // the summary that the shell commands are compared with. The pointer refers into r and lasts
    // only for this round.
    if (!git || !git->isObject()) {
      std::fprintf(stderr, "no git summary: %s\n",
                   r ? json::marshal(*r).substr(0, 400).c_str() : "no answer");
      return 1;
    }
    if (i == 0) {
      std::printf("answer: %zu bytes, note %s\n", json::marshal(*r).size(),
                  r->find("note") ? "present" : "absent");
    }
  }
  std::vector<double> helperMs, gitMs;
  // GIT_OPTIONAL_LOCKS=0 keeps "git status" from taking the index lock just to save refreshed file
  // data. The export comes first, so it covers all four commands.
  const std::string gitSum =
      "export GIT_OPTIONAL_LOCKS=0 GIT_TERMINAL_PROMPT=0; g=" + (gitBin / "git").string() +
      "; $g -C " + q + " rev-parse --show-toplevel; $g -C " + q +
      " rev-parse --abbrev-ref HEAD; $g -C " + q + " status --short; $g -C " + q +
      " log --oneline -5";
  for (int i = 0; i < runs; ++i) {
    // Both measurements alternate within a round, so a drift in machine speed affects both
    // medians.
    auto t0 = steady_clock::now();
    job();
    helperMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    t0 = steady_clock::now();
    sh(gitSum + " >/dev/null 2>&1");
    gitMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  // The same job without the configuration, to show what discovery adds.
  fs::rename(project / ".korvel", dir / "korvel-aside");
  std::vector<double> gitOnlyMs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = steady_clock::now();
    job();
    gitOnlyMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  // Above 1 the helper is slower: medians of 30 ms and 20 ms print a ratio of 1.50.
  const double h = median(helperMs), g = median(gitMs);
  std::printf("device_context job, median of %d: %.1f ms\n", runs, h);
  std::printf("device_context job without the configuration, median of %d: %.1f ms\n", runs,
              median(gitOnlyMs));
  std::printf("the four git commands from sh, median of %d: %.1f ms\n", runs, g);
  std::printf("ratio: %.2f\n", h / g);

  // The helper's data and home lie inside dir, so it is told to stop and given up to 15 seconds
  // before the folder is removed.
  helper.signalGroup(SIGTERM);
  helper.wait(withTimeout(background(), seconds(15)));
  fs::remove_all(dir);
  return 0;
}
