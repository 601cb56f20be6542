// Times "mac_grep" and "mac_glob" in process (planned and run as the agent
// would, without the service) on a folder, and prints the median of each
// case in milliseconds as "name<TAB>ms<TAB>result size".
// Usage: bench_search ROOT [RUNS [CASE-SUBSTRING]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "files/file_tools.h"
#include "files/grep.h"

using namespace lumivar;

// Builds a table of nine grep and two glob cases over the same folder and runs those that pass the
// name filter, one after another, on a single SearchTools. Each repetition makes a new job, then
// plans and runs it on the clock. Sorting the times gives the median, while the printed size comes
// from the last repetition.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  auto files =
      std::make_shared<FileTools>(std::make_shared<Settings>(), std::make_shared<PathLocks>());
  const SearchTools tools(files);
  struct Case {
    std::string name;
    bool glob;
    json::Value args;
  };
  std::vector<Case> cases;
  const char* const patterns[][2] = {{"rare", "kmem_cache_alloc_node"},
                                     {"common", "static"},
                                     {"regex", "\\bspin_lock_irq(save|restore)\\b"}};
  for (const auto& p : patterns) {
    for (const char* mode : {"files_with_matches", "content", "count"}) {
      json::Value a = json::Value::object();
      a.set("pattern", p[1]);
      a.set("path", root);
      a.set("output_mode", mode);
      cases.push_back({std::string("grep ") + mode + " " + p[0], false, a});
    }
  }
  for (const char* g : {"**/*.c", "**/*.h"}) {
    json::Value a = json::Value::object();
    a.set("pattern", g);
    a.set("path", root);
    cases.push_back({std::string("glob ") + g, true, a});
  }
  const std::string only = argc > 3 ? argv[3] : "";
  for (const Case& c : cases) {
    // The filter matches anywhere in the name and is case-sensitive: "count" keeps the three grep
    // cases in that mode, "glob" the two glob cases.
    if (c.name.find(only) == std::string::npos) continue;
    std::vector<double> ms;
    size_t size = 0;
    for (int r = 0; r < runs; ++r) {
      auto job = std::make_shared<Job>();
      job->args = Args(c.args);
      job->ctx = background();
      const auto t0 = std::chrono::steady_clock::now();
      const ActionPlan plan = c.glob ? tools.PlanGlob(job) : tools.PlanGrep(job);
      const Result res = plan.Run(job->ctx);
      const auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      // Serialized after t1 is taken, so the cost of marshal stays out of the time.
      size = json::marshal(res).size();
    }
    std::sort(ms.begin(), ms.end());
    // With 5 runs, index 2 is the true middle; with 4 it is also 2, the slower of the two middle
    // times, not their average.
    std::printf("%s\t%.1f\t%zu\n", c.name.c_str(), ms[ms.size() / 2], size);
  }
  return 0;
}
