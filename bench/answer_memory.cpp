// Memory of decoding hostile service answers: a take answer of ~63 MB made of
// "[]" elements inside the job's arguments, then six result answers of ~64 MB
// of "{}" elements at once. Prints the process's peak resident size after
// each phase and the resident size once the answers are gone (Linux: from
// /proc/self/status). The answers come from a child process, so the
// server's copies of the bodies are not counted.
//
// Usage: bench_answer_memory [take|results [take rounds]]  (both when omitted)

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/service.h"
#include "proc_status.h"

using namespace lumivar;

namespace {

long statusKiB(const std::string& field) { return bench::statusKiB(::getpid(), field); }

// Repeats element, comma-separated, to about size bytes inside prefix/suffix.
std::string filled(const std::string& prefix, const std::string& element, size_t size,
                   const std::string& suffix) {
  std::string s = prefix;
  s.reserve(size + 64);
  while (s.size() + element.size() + 1 + suffix.size() < size) {
    if (s.size() > prefix.size()) s.push_back(',');
    s += element;
  }
  return s + suffix;
}

void report(const char* phase) {
  std::printf("%-28s peak %7ld MiB   resident %7ld MiB\n", phase, statusKiB("VmHWM") / 1024,
              statusKiB("VmRSS") / 1024);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string take = filled(R"({"job":{"id":"j1","tool":"mac_read","arguments":{"x":[)",
                                    "[]", 63'000'000, "]}}}");
    const std::string result = filled(R"({"x":[)", "{}", (64u << 20) - 16, "]}");
    httplib::Server server;
    server.Post("/device/take", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(take, "application/json");
    });
    server.Post("/device/result", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(result, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    (void)!::write(ready[1], &port, sizeof port);
    server.listen_after_bind();
    return 0;
  }
  int port = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port) return 1;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto client = std::make_shared<HttpClient>();
  Service service(origin, std::string(24, 'a'), client);
  report("idle");
  if (only != "results") {
    PostResult r = service.post(background(), "device/take", json::Value::object());
    std::printf("take: %s\n", r.ok() ? "ok" : r.text.substr(0, 120).c_str());
  }
  report("after the take answer");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  for (int i = 1; i < rounds && only != "results"; ++i) {
    PostResult r = service.post(background(), "device/take", json::Value::object());
    std::printf("take again: %s\n", r.ok() ? "ok" : r.text.substr(0, 120).c_str());
    report("after another take answer");
  }
  if (only != "take") {
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        PostResult r = service.post(background(), "device/result", json::Value::object());
        std::printf("result: %s\n", r.ok() ? "ok" : r.text.substr(0, 120).c_str());
      });
    }
    for (auto& t : threads) t.join();
  }
  report("after six result answers");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
