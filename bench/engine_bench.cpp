// Job round trips through the real helper binary and the local service on
// loopback: latency of sequential jobs next to the HTTP floor, throughput with
// six slots, and the helper's resident memory idle and after many jobs.
//
// Usage: bench_engine <path to lumivar-helper> [jobs for throughput]

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "engine/service.h"
#include "local-service/service.h"
#include "proc_status.h"
#include "stats.h"

using namespace lumivar;
using namespace std::chrono;

namespace {

using lumivar::bench::median;

using bench::statusKiB;

json::Value trivialJob() { return json::Value(json::Object{{"tool", "mac_foo"}}); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_engine <lumivar-helper> [jobs]\n");
    return 2;
  }
  int total = argc > 2 ? std::atoi(argv[2]) : 10000;
  LocalServiceOptions so;
  so.takeHold = seconds(20);
  LocalService service(so);
  service.start();

  char dirTemplate[] = "/tmp/lumivar-bench-XXXXXX";
  std::string dir = ::mkdtemp(dirTemplate);
  ProcessOptions p;
  p.path = argv[1];
  p.args = {"--pair-local", std::to_string(service.port())};
  p.env = std::vector<std::string>{"LUMIVAR_HEADLESS=1", "LUMIVAR_DATA_DIR=" + dir + "/data",
                                   "TMPDIR=" + dir, "HOME=" + dir, "PATH=/usr/bin:/bin"};
  p.stdinData = service.code() + "\n";
  auto started = Process::start(std::move(p));
  if (!started.ok()) {
    std::fprintf(stderr, "cannot start the helper\n");
    return 1;
  }
  Process& helper = *started;

  // Warm up: the first jobs open the connections.
  for (int i = 0; i < 50; ++i) {
    auto id = service.submit(trivialJob());
    if (!service.waitResult(id, seconds(10))) {
      std::fprintf(stderr, "the helper does not answer\n");
      return 1;
    }
    service.forget(id);
  }
  std::this_thread::sleep_for(seconds(3));
  long idle = statusKiB(helper.pid(), "VmRSS");
  long idleAnon = statusKiB(helper.pid(), "RssAnon");

  // Jobs and the floor (three sequential keep-alive round trips with a client
  // of the same kind) in alternation, so that both see the same machine: on
  // a shared one its speed drifts from one minute to the next.
  Service client(service.origin(), service.token(), std::make_shared<HttpClient>());
  std::vector<double> latency;
  std::vector<double> floor;
  for (int i = 0; i < 500; ++i) {
    auto t0 = steady_clock::now();
    auto id = service.submit(trivialJob());
    service.waitResult(id, seconds(10));
    latency.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    service.forget(id);

    t0 = steady_clock::now();
    for (int k = 0; k < 3; ++k) {
      client.post(background(), "device/heartbeat",
                  json::Value::record({{"folder", nullptr}, {"jobs", json::Array{}}}));
    }
    floor.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }

  std::vector<std::string> ids;
  auto t0 = steady_clock::now();
  for (int i = 0; i < total; ++i) ids.push_back(service.submit(trivialJob()));
  for (auto& id : ids) {
    service.waitResult(id, seconds(60));
    service.forget(id);
  }
  double seconds = duration<double>(steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long after = statusKiB(helper.pid(), "VmRSS");
  long afterAnon = statusKiB(helper.pid(), "RssAnon");

  std::printf("job round trip, median of 500: %.0f us\n", median(latency));
  std::printf("floor (3 keep-alive round trips), median of 500: %.0f us\n", median(floor));
  std::printf("ratio: %.2f\n", median(latency) / median(floor));
  std::printf("throughput, %d jobs with six slots: %.0f jobs/s\n", total, total / seconds);
  std::printf("resident memory: idle %ld KiB, after %d jobs %ld KiB\n", idle, total, after);
  std::printf("of which private (anonymous): idle %ld KiB, after %d jobs %ld KiB\n", idleAnon,
              total, afterAnon);

  helper.signalGroup(SIGTERM);
  helper.wait(withTimeout(background(), std::chrono::seconds(15)));
  std::filesystem::remove_all(dir);
  return 0;
}
