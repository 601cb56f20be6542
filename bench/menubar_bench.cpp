// The menu bar on the simulated Mac.
//
//   bench_menubar hop ROOT [N]      the main-thread hop: from SetBusy on another
//                                   thread to the menu record written by the
//                                   fake AppKit, N updates (default 10,000),
//                                   in this process with the fakes under ROOT
//   bench_menubar idle HELPER [S]   CPU time of the connected sim-flavour
//                                   helper with its menu bar over S seconds
//                                   (default 60), against the local service
//
// Linux only, like every benchmark here (it reads /proc).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "local-service/service.h"
#include "menubar/menu_bar.h"
#include "platform/locations.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path tempFolder() {
  std::string pattern = (fs::temp_directory_path() / "lumivar-menubar-bench.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// Reads what was appended to a file since the last call.
class Tail {
 public:
  explicit Tail(const fs::path& p) : path_(p) {}
  std::string more() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return "";
    std::string out;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, offset_);
      if (n <= 0) break;
      offset_ += n;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  off_t offset_ = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int hop(const std::string& root, int n) {
  const fs::path sim = tempFolder();
  ::setenv("LUMIVAR_SIM_DIR", sim.c_str(), 1);
  lumivar::setPlatformRootForTesting(root);
  static lumivar::MenuBar bar(lumivar::LoadSettings(""), "https://example.invalid/");
  lumivar::setActiveMenuBar(&bar);
  bar.SetConnected(true);
  std::thread measure([n, sim] {
    Tail calls(sim / "calls.jsonl");
    std::string seen;
    // The run loop has started once the first tree is recorded.
    while (seen.find("\"call\":\"menu\"") == std::string::npos &&
           seen.find("\"call\": \"menu\"") == std::string::npos) {
      seen += calls.more();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const std::string text = "job " + std::to_string(i) + " of the benchmark";
      const auto t0 = Clock::now();
      bar.SetBusy(text);
      std::string got;
      while (got.find(text + "\"") == std::string::npos) got += calls.more();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("menu bar hop, %d updates: median %.1f us, p99 %.1f us, max %.1f us\n", n,
                percentile(micros, 0.5), percentile(micros, 0.99), percentile(micros, 1.0));
    std::fflush(stdout);
    fs::remove_all(sim);
    std::_Exit(0);
  });
  // The process ends from that thread (Run never returns), so it is never joined.
  const std::string failure = bar.Run();
  std::fprintf(stderr, "the menu bar did not run: %s\n", failure.c_str());
  return 1;
}

// utime + stime of a process in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int idle(const std::string& helper, int seconds) {
  const fs::path dir = tempFolder();
  fs::create_directories(dir / "sim");
  lumivar::LocalServiceOptions so;
  lumivar::LocalService service(so);
  service.start();
  lumivar::ProcessOptions p;
  p.path = helper;
  p.args = {"--pair-local", std::to_string(service.port())};
  p.env = std::vector<std::string>{"LUMIVAR_HEADLESS=0",
                                   "LUMIVAR_SIM_DIR=" + (dir / "sim").string(),
                                   "LUMIVAR_DATA_DIR=" + (dir / "data").string(),
                                   "LUMIVAR_TEST_SETTINGS=" + (dir / "settings.json").string(),
                                   "TMPDIR=" + dir.string(),
                                   "HOME=" + dir.string(),
                                   "SHELL=/bin/bash",
                                   "PATH=/usr/bin:/bin"};
  p.stdinData = service.code() + "\n";
  auto started = lumivar::Process::start(std::move(p));
  if (!started.ok()) {
    std::fprintf(stderr, "cannot start %s: %s\n", helper.c_str(), started.error().text.c_str());
    return 1;
  }
  lumivar::Process& proc = started.value();
  // Connected and settled: the menu shows it, then a few seconds of quiet.
  Tail calls(dir / "sim" / "calls.jsonl");
  std::string seen;
  const auto giveUp = Clock::now() + std::chrono::seconds(60);
  while (seen.find("已连接") == std::string::npos && Clock::now() < giveUp) {
    seen += calls.more();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double before = cpuSeconds(proc.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = cpuSeconds(proc.pid()) - before;
  std::printf("idle connected helper with the menu bar, %d s: %.2f s CPU = %.3f %%\n", seconds,
              used, 100.0 * used / seconds);
  proc.signalGroup(SIGTERM);
  (void)proc.wait(lumivar::withTimeout(lumivar::background(), std::chrono::seconds(10)));
  service.stop();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hop" && argc >= 3) return hop(argv[2], argc > 3 ? std::atoi(argv[3]) : 10000);
  if (mode == "idle" && argc >= 3) return idle(argv[2], argc > 3 ? std::atoi(argv[3]) : 60);
  std::fprintf(stderr, "usage: bench_menubar hop ROOT [N] | idle HELPER [SECONDS]\n");
  return 2;
}
