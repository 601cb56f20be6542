// "tools/call" of server-everything's echo through the real helper and the
// local service over stdio (service job round trip included), next to the
// helper's round trip of a trivial job; bench/mcp_direct.mjs gives the same
// call made directly by the MCP SDK's client. Also counts what the pooled
// connection saves: the server is started, and "initialize" sent, once for
// all calls (a wrapper script logs each start and everything the helper
// writes to the server).
//
// Usage: bench_mcp <path to lumivar-helper> <tools/mcp-peers/node_modules> [runs]

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "helper_launch.h"
#include "local-service/service.h"

using namespace lumivar;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

std::string fileText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_mcp <lumivar-helper> <node_modules> [runs]\n");
    return 2;
  }
  const std::string peers = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 50;
  char dirTemplate[] = "/tmp/lumivar-bench-mcp-XXXXXX";
  const fs::path dir = ::mkdtemp(dirTemplate);
  const fs::path project = dir / "project";
  fs::create_directories(project);
  const fs::path wrapper = dir / "everything.sh";
  std::ofstream(wrapper) << "#!/bin/sh\necho started >> '" << (dir / "starts").string()
                         << "'\ntee -a '" << (dir / "sent").string() << "' | node '" << peers
                         << "/@modelcontextprotocol/server-everything/dist/index.js' stdio\n";
  ::chmod(wrapper.c_str(), 0755);
  std::ofstream(project / ".mcp.json")
      << R"({"mcpServers":{"everything":{"command":")" << wrapper.string() << R"("}}})";
  // Approval is not what is measured: the web mode lets every action run.
  std::ofstream(dir / "settings.json")
      << R"({"local_cap":0,"project_folder":")" << project.string() << "\"}";

  LocalServiceOptions so;
  so.takeHold = seconds(20);
  LocalService service(so);
  service.start();
  auto started = Process::start(bench::helperOptions(argv[1], service.port(), service.code(), dir,
                                                     (dir / "settings.json").string()));
  if (!std::holds_alternative<Process>(started)) {
    std::fprintf(stderr, "cannot start the helper\n");
    return 1;
  }
  Process& helper = std::get<Process>(started);

  auto job = [&](json::Value record) -> std::optional<json::Value> {
    auto id = service.submit(std::move(record));
    auto r = service.waitResult(id, seconds(60));
    service.forget(id);
    return r;
  };
  auto echo = [&] {
    return job(*json::tryParse(
        R"({"tool":"device_mcp","mode":"bypassPermissions","arguments":{"server":"everything",)"
        R"("message":{"jsonrpc":"2.0","id":1,"method":"tools/call",)"
        R"("params":{"name":"echo","arguments":{"message":"hi"}}}}})"));
  };
  auto trivial = [&] {
    return job(*json::tryParse(R"({"tool":"device_rules","arguments":{"action":"list"}})"));
  };
  // Warm up: the login environment, the server and its handshake.
  for (int i = 0; i < 3; ++i) {
    auto r = echo();
    const json::Value* ok = r ? r->find("ok") : nullptr;
    if (!ok || !ok->asBool() || !*ok->asBool()) {
      std::fprintf(stderr, "echo failed: %s\n", r ? json::marshal(*r).substr(0, 400).c_str() : "none");
      return 1;
    }
    trivial();
  }
  std::vector<double> echoMs, trivialMs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = steady_clock::now();
    echo();
    echoMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    t0 = steady_clock::now();
    trivial();
    trivialMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  const std::string sent = fileText(dir / "sent");
  std::printf("echo through the helper over stdio, median of %d: %.2f ms\n", runs, median(echoMs));
  std::printf("trivial job (device_rules list), median of %d: %.2f ms\n", runs, median(trivialMs));
  std::printf("calls: %d; server starts: %zu; initialize sent: %zu; tools/call sent: %zu\n",
              runs + 3, count(fileText(dir / "starts"), "started"),
              count(sent, R"("method":"initialize")"), count(sent, R"("method":"tools/call")"));

  helper.signalGroup(SIGTERM);
  helper.wait(withTimeout(background(), seconds(15)));
  fs::remove_all(dir);
  return 0;
}
