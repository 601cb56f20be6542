// A Streamable HTTP server that floods the helper with "ping" requests inside
// one event stream (tests/mcp/flood_server.js), through the whole helper: a
// device_mcp job from the local service, the helper started with the
// descriptor limit of a Mac application. While the flood runs the benchmark
// samples the helper's threads and open descriptors (/proc), and keeps
// another job going (device_rules, one after another) to see that it is
// unharmed. Prints the flood's time, the replies the server received, how
// many connections it saw open at once, the peaks, and the other jobs. Then
// two answers of 3,000,000 values from a stdio server
// (tests/mcp/scripted_server.js beside the flood server): the helper's peak
// and what stays resident afterwards.
//
// Usage: bench_mcp_flood <lumivar-helper> <flood_server.js> [pings] [descriptor limit]

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "helper_launch.h"
#include "local-service/service.h"
#include "proc_status.h"

using namespace lumivar;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Runs the whole chain inside one main: start the flood server and read its port from its output,
// write that address into the helper's configuration, start the local service, then the helper
// that takes jobs from it. Every job goes in through service.submit and comes back through
// waitResult. The flood job is polled rather than waited for, so that one loop can sample /proc
// and run other jobs between the polls. The order is fixed: the configuration must exist before
// the helper starts, and the idle figures must be read before the flood is submitted.
long statusField(pid_t pid, const std::string& field) { return bench::statusKiB(pid, field); }

// Each entry in the fd folder is one open descriptor. The error_code overloads keep a process that
// ends meanwhile from throwing: the loop stops and the count so far is returned, 0 if the folder
// could not be opened.
long descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The names of the process's threads with their counts, "name×n, ...".
std::string threadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A thread can end between the listing and this read; it is then counted under an empty name.
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) {
    // The map sorts by name, so two threads "b" and one "a" give "a×1, b×2".
    out += (out.empty() ? "" : ", ") + name + "×" + std::to_string(n);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bench_mcp_flood <lumivar-helper> <flood_server.js> [pings] [limit]\n");
    return 2;
  }
  const int pings = argc > 3 ? std::atoi(argv[3]) : 20000;
  const rlim_t limit = argc > 4 ? static_cast<rlim_t>(std::atol(argv[4])) : 256;

  // Guards portText and, further down, helperOutput, which the output callbacks append to. These
  // are declared before the server so that they outlive the callback that refers to them.
  std::mutex mu;
  std::condition_variable cv;
  std::string portText;
  auto server = Process::start(
      {.path = "node", .args = {argv[2]}, .stdinPipe = true, .onStdout = [&](std::string_view out) {
         std::lock_guard<std::mutex> g(mu);
         portText.append(out);
         cv.notify_all();
       }});
  if (!server.ok()) {
    std::fprintf(stderr, "cannot start the flood server\n");
    return 1;
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    // Output may arrive in pieces, so the port counts as complete only once its newline is there;
    // otherwise "41" of "41873" could be taken for it. The predicate is also tested before
    // sleeping, so a port that came early is not missed.
    if (!cv.wait_for(lk, seconds(30), [&] { return portText.find('\n') != std::string::npos; })) {
      std::fprintf(stderr, "the flood server did not start\n");
      return 1;
    }
  }
  const std::string url = "http://127.0.0.1:" + portText.substr(0, portText.find('\n')) + "/mcp";

  const fs::path dir = fs::temp_directory_path() / ("lumivar-flood-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Declared before the service and the helper, so on each return from here on the folder goes
  // after both objects are destroyed.
  const ScopeExit removeDir([&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  std::ofstream(dir / "s.json") << R"({"local_cap":0})";
  // Absolute, so that the script is found whatever the working directory of the process that
  // launches node.
  const std::string scripted =
      (fs::absolute(argv[2]).parent_path() / "scripted_server.js").string();
  // The keys "flood" and "big" are what the jobs below name as their "server". The temporary
  // stream closes at the end of the statement, so the file is complete before the helper starts.
  std::ofstream(dir / ".korvel.json") << json::marshal(json::Value::record(
      {{"mcpServers",
        json::Value::record(
            {{"flood", json::Value::record({{"type", "http"}, {"url", url}})},
             {"big", json::Value::record(
                         {{"command", "node"}, {"args", json::Array{scripted, "good"}}})}})}}));
  LocalServiceOptions so;
  so.takeHold = seconds(20);
  LocalService service(so);
  service.start();

  // Only the helper gets the low limit.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // A soft limit above the hard one is refused, hence the minimum: 10000 asked with a hard limit
  // of 4096 gives 4096. The hard limit stays as it was, which is what allows the soft one to be
  // raised again after the start.
  low.rlim_cur = std::min(limit, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &low);
  ProcessOptions options =
      bench::helperOptions(argv[1], service.port(), service.code(), dir, (dir / "s.json").string());
  std::string helperOutput;  // the tail, for a helper that ends early
  options.mergeOutput = true;
  options.onStdout = [&](std::string_view out) {
    std::lock_guard<std::mutex> g(mu);
    helperOutput.append(out);
    // Keeps the newest 65,536 bytes: of 70,000 the first 4,464 are dropped.
    if (helperOutput.size() > 65536) helperOutput.erase(0, helperOutput.size() - 65536);
  };
  auto started = Process::start(std::move(options));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (!started.ok()) {
    std::fprintf(stderr, "cannot start the helper\n");
    return 1;
  }
  Process& helper = *started;
  const pid_t pid = helper.pid();

  // Blocks until the job is answered or the wait is over; a timeout gives a null value.
  auto run = [&](json::Value job, milliseconds wait) {
    const std::string id = service.submit(std::move(job));
    auto r = service.waitResult(id, wait);
    service.forget(id);
    return r ? *r : json::Value();
  };
  const json::Value rules = json::Value::record(
      {{"tool", "device_rules"}, {"arguments", json::Value::record({{"action", "list"}})}});
  if (run(rules, seconds(60)).isNull()) {
    std::fprintf(stderr, "the helper does not answer\n");
    return 1;
  }
  // Taken after one answered job, so start-up is not counted as part of the flood. "Threads" is a
  // plain count, not KiB.
  const long idleThreads = statusField(pid, "Threads");
  const long idleFds = descriptors(pid);
  const long idleRSS = statusField(pid, "VmRSS");

  const json::Value flood = json::Value::record(
      {{"tool", "device_mcp"},
       {"scope", "bench"},
       {"mode", "bypassPermissions"},
       {"arguments",
        json::Value::record(
            {{"server", "flood"},
             {"message", json::Value::record(
                             {{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", json::Value::record(
                                             {{"name", "flood"},
                                              {"arguments",
                                               json::Value::record({{"count", pings}})}})}})}})}});
  const auto t0 = steady_clock::now();
  const std::string floodID = service.submit(flood);
  long mostThreads = 0, mostFds = 0;
  std::string peakNames;
  int othersOK = 0, othersFailed = 0;
  std::string otherFailure;
  std::optional<json::Value> result;
  // A pass lasts up to 50 ms here plus one device_rules job, so shorter peaks can be missed, and
  // the measured time can include the job that was running when the flood ended.
  while (!(result = service.waitResult(floodID, milliseconds(50)))) {
    if (const long threads = statusField(pid, "Threads"); threads > mostThreads) {
      mostThreads = threads;
      peakNames = threadNames(pid);
    }
    mostFds = std::max(mostFds, descriptors(pid));
    // Signal 0 only tests that the process exists, and an ended child not yet reaped still passes;
    // the 1 ms wait catches that case.
    if (::kill(pid, 0) != 0 || helper.wait(withTimeout(background(), milliseconds(1)))) {
      std::lock_guard<std::mutex> g(mu);
      std::fprintf(stderr, "the helper ended during the flood:\n%s\n", helperOutput.c_str());
      break;
    }
    const json::Value r = run(rules, seconds(10));
    const json::Value* ok = r.find("ok");
    // A missing "ok", one that is no boolean, and false all count as failed.
    if (ok && ok->asBool() && *ok->asBool()) {
      ++othersOK;
    } else if (++othersFailed == 1) {
      otherFailure = json::marshal(r);
    }
    if (steady_clock::now() - t0 > minutes(2)) {
      std::fprintf(stderr, "the flood did not end within 2 minutes\n");
      break;
    }
  }
  const double secondsTaken = duration<double>(steady_clock::now() - t0).count();
  const json::Value* response = result ? result->find("response") : nullptr;
  const json::Value* answer = response ? response->find("result") : nullptr;
  std::printf("pings sent: %d   descriptor limit: %ld\n", pings, static_cast<long>(low.rlim_cur));
  std::printf("flood job: %.2f s   %s\n", secondsTaken,
              answer ? json::marshal(*answer).c_str()
                     : (result ? json::marshal(*result).c_str() : "no result"));
  std::printf("threads: idle %ld, peak %ld   descriptors: idle %ld, peak %ld\n", idleThreads,
              mostThreads, idleFds, mostFds);
  std::printf("threads at the peak: %s\n", peakNames.c_str());
  // VmHWM is the kernel's own high-water mark since the process started, so it needs no sampling.
  // If the helper is gone, the -1 becomes 0 in the integer division.
  std::printf("memory: idle %ld MiB, peak %ld MiB, after %ld MiB\n", idleRSS / 1024,
              statusField(pid, "VmHWM") / 1024, statusField(pid, "VmRSS") / 1024);
  std::printf("other jobs meanwhile: %d ok, %d failed%s%s\n", othersOK, othersFailed,
              othersFailed ? ": " : "", otherFailure.substr(0, 200).c_str());
  std::fflush(stdout);

  // Then two answers of 3,000,000 values (12 MB lines) from a stdio server:
  // what they cost the helper at most, and what stays afterwards.
  const json::Value many = json::Value::record(
      {{"tool", "device_mcp"},
       {"scope", "bench"},
       {"mode", "bypassPermissions"},
       {"arguments",
        json::Value::record(
            {{"server", "big"},
             {"message", json::Value::record(
                             {{"jsonrpc", "2.0"},
                              {"id", 2},
                              {"method", "tools/call"},
                              {"params", json::Value::record(
                                             {{"name", "many"},
                                              {"arguments", json::Value::record(
                                                                {{"count", 3'000'000}})}})}})}})}});
  const long beforeAnswers = statusField(pid, "VmRSS");
  for (int round = 1; round <= 2; ++round) {
    const json::Value r = run(many, seconds(120));
    const json::Value* ok = r.find("ok");
    const json::Value* got = r.find("response");
    if (!got) std::printf("%s\n", json::marshal(r).substr(0, 300).c_str());
    const json::Value* v = got && got->find("result") ? got->find("result")->find("v") : nullptr;
    // The peak still includes the flood, so it shows the cost of these answers only where it
    // exceeds the peak printed earlier.
    std::printf(
        "large answer %d: %s, %zu values; helper peak %ld MiB, resident after %ld MiB "
        "(%ld MiB before the answers)\n",
        round, ok && ok->asBool() && *ok->asBool() ? "ok" : "failed",
        v && v->asArray() ? v->asArray()->size() : 0, statusField(pid, "VmHWM") / 1024,
        statusField(pid, "VmRSS") / 1024, beforeAnswers / 1024);
    std::fflush(stdout);
  }

  helper.signalGroup(SIGTERM);
  (void)helper.wait(withTimeout(background(), seconds(10)));
  killProcessGroup(helper);
  killProcessGroup(*server);
  // The exit status depends on the flood's answer alone; failed side jobs or large answers are
  // only printed.
  return answer ? 0 : 1;
}
