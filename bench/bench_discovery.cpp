// Times one discovery run in process over a generated configuration tree of
// 1,000 skills (SKILL.md, a reference file and a script each), 200 agents and
// 200 commands (half of them nested), and prints the median of each case as
// "name<TAB>ms<TAB>files/s<TAB>records". Files counts every file in the tree.
// Usage: bench_discovery DIR [RUNS]  (DIR: an empty folder to build the tree in)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/discovery.h"

using namespace lumivar;
namespace fs = std::filesystem;

namespace {

size_t written = 0;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  ++written;
}

void buildTree(const fs::path& home) {
  const fs::path k = home / ".korvel";
  const std::string body(1500, 'x');
  for (int i = 0; i < 1000; ++i) {
    const fs::path s = k / "skills" / ("skill-" + std::to_string(i));
    put(s / "SKILL.md",
        "---\nname: skill " + std::to_string(i) + "\ndescription: generated\n---\n" + body + "\n");
    put(s / "reference.md", body);
    put(s / "scripts" / "run.sh", "#!/bin/sh\necho run\n");
  }
  for (int i = 0; i < 200; ++i) {
    put(k / "agents" / ("agent-" + std::to_string(i) + ".md"),
        "---\nname: agent " + std::to_string(i) + "\n---\n" + body + "\n");
    const fs::path c =
        i % 2 ? k / "commands" / ("group-" + std::to_string(i % 20)) : k / "commands";
    put(c / ("command-" + std::to_string(i) + ".md"), body);
  }
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const fs::path home = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  buildTree(home);
  const std::vector<configSource> sources = configSourcesFor("", home.string(), "", nullptr);
  struct Case {
    const char* name;
    int64_t budget;
  };
  for (const Case c : {Case{"budget 512 KiB", 524288}, Case{"budget 0", 0}}) {
    std::vector<double> times;
    size_t records = 0;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      discovery d = newDiscovery(background(), c.budget);
      for (const configSource& s : sources) d.scanSource(true, true, true, s);
      times.push_back(ms(std::chrono::steady_clock::now() - t0));
      records = d.skills.size() + d.agents.size() + d.commands.size();
      if (records != 1400) {
        std::fprintf(stderr, "expected 1400 records, found %zu\n", records);
        return 1;
      }
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("%s\t%.1f\t%.0f\t%zu\n", c.name, median,
                static_cast<double>(written) / (median / 1000), records);
  }
  return 0;
}
