// "device_plugins" install through the real helper binary, the local service
// and the GitHub stand-in, of a plugin whose repository archive is 20 MiB in
// 5,000 files, next to `unzip -q` of the same archive into a fresh folder.
// Prints the medians, their ratio and the helper's peak resident set.
// "synced" flushes the page cache's dirty data before each timed step, so
// that the copy a reinstall replaces lies on disk, as an installed plugin
// does some time after its install (deleting it then costs several times
// more than while its blocks are still only in memory).
//
// Usage: bench_plugin_install <path to lumivar-helper> [runs] [synced]

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "github-standin/repos.h"
#include "github-standin/standin.h"
#include "helper_launch.h"
#include "local-service/service.h"
#include "proc_status.h"
#include "stats.h"

using namespace lumivar;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

using lumivar::bench::median;

// Bytes that do not compress, so the archive is as large as its content.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // Xorshift can never leave a state of zero, so the added 1 matters: seed 0 starts from x = 1
  // instead of yielding nothing but zero bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low byte of each 32-bit state is kept, so every output byte costs one full xorshift
    // step.
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_plugin_install <lumivar-helper> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const bool synced = argc > 3 && std::string(argv[3]) == "synced";
  char dirTemplate[] = "/tmp/lumivar-bench-plugins-XXXXXX";
  const fs::path dir = ::mkdtemp(dirTemplate);
  const std::string root = (dir / "github").string();

  std::vector<RepoFile> files = {
      {".korvel-plugin/marketplace.json",
       R"({"name": "bench", "plugins": [{"name": "big", "source": "./plugins/big"}]})"}};
  for (int i = 0; i < 5000; ++i)
    files.push_back({"plugins/big/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                     noise(4096, static_cast<uint32_t>(i))});
  commitFiles(root, "bench/market", files);
  const std::optional<std::string> archive =
      GitHubStandIn::archive(root + "/bench/market", "market", "main");
  if (!archive) return 1;
  std::ofstream(dir / "market.zip", std::ios::binary) << *archive;
  std::printf("archive: %.1f MiB, %zu files in the repository (5000 in the plugin)\n",
              archive->size() / 1048576.0, files.size());

  GitHubStandIn github(root);
  github.start();
  // Served from memory, so git's own time is not counted.
  github.arrange("/codeload/bench/market/zip/main", {.body = *archive});
  github.arrange("/raw/bench/market/main/.korvel-plugin/marketplace.json",
                 {.body = files[0].content});

  std::ofstream(dir / "settings.json") << R"({"local_cap":0,"project_folder":null})";
  LocalServiceOptions so;
  so.takeHold = seconds(20);
  LocalService service(so);
  service.start();
  ProcessOptions p = bench::helperOptions(argv[1], service.port(), service.code(), dir,
                                          (dir / "settings.json").string());
  p.env->set("LUMIVAR_TEST_GITHUB", github.base());
  auto started = Process::start(std::move(p));
  if (!started.ok()) return 1;
  Process& helper = *started;

  auto job = [&](json::Object args) -> std::optional<json::Value> {
    auto id = service.submit(
        // Adding and installing are approved actions; the benchmark times the
        // install itself, so the student's approval is given in advance.
        json::Value(json::Object{{"tool", "device_plugins"},
                                 {"mode", "bypassPermissions"},
                                 {"arguments", std::move(args)}}));
    auto r = service.waitResult(id, seconds(120));
    service.forget(id);
    return r;
  };
  auto added = job({{"action", "add_marketplace"}, {"repo", "bench/market"}});
  if (!added || !added->find("marketplace")) {
    std::fprintf(stderr, "add_marketplace: %s\n", added ? json::marshal(*added).c_str() : "none");
    return 1;
  }
  const json::Object install = {{"action", "install"}, {"marketplace", "bench"}, {"plugin", "big"}};
  auto first = job(install);
  if (!first || !first->find("plugin")) {
    std::fprintf(stderr, "install: %s\n", first ? json::marshal(*first).c_str() : "none");
    return 1;
  }
  const long rssBefore = bench::statusKiB(helper.pid(), "VmRSS");
  std::vector<double> helperMs, unzipMs;
  // The helper deletes the copy it replaced after the job; unzip is timed
  // once that is done, so that it does not share the disk with it.
  const fs::path market = dir / "data/korvel/plugins/bench";
  auto waitDiscarded = [&] {
    for (auto until = steady_clock::now() + seconds(60); steady_clock::now() < until;) {
      bool left = false;
      for (const auto& e : fs::directory_iterator(market))
        left = left || e.path().filename().string().starts_with(".install-");
      if (!left) return;
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::fprintf(stderr, "the replaced copy is still there after 60 s\n");
  };
  for (int i = 0; i < runs; ++i) {
    if (synced) ::sync();
    auto t0 = steady_clock::now();
    job(install);
    helperMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    waitDiscarded();
    const fs::path out = dir / ("unzip-" + std::to_string(i));
    if (synced) ::sync();
    t0 = steady_clock::now();
    RunOutput r = runWithTimeout(
        background(),
        {.path = "unzip", .args = {"-q", (dir / "market.zip").string(), "-d", out.string()}},
        minutes(2));
    unzipMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!r.ok()) std::fprintf(stderr, "unzip: %s\n", r.failure().value_or("").c_str());
    fs::remove_all(out);
  }
  const double h = median(helperMs), u = median(unzipMs);
  std::printf("install job, median of %d: %.1f ms\n", runs, h);
  std::printf("unzip -q of the same archive, median of %d: %.1f ms\n", runs, u);
  std::printf("ratio: %.2f\n", h / u);
  std::printf("helper resident set before the timed installs: %.1f MiB, peak: %.1f MiB\n",
              rssBefore / 1024.0, bench::statusKiB(helper.pid(), "VmHWM") / 1024.0);

  helper.signalGroup(SIGTERM);
  helper.wait(withTimeout(background(), seconds(15)));
  fs::remove_all(dir);
  return 0;
}
