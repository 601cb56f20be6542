// "tools/call" of server-everything's echo through the whole helper (a
// device_mcp job from the local service to the result), over stdio and over
// Streamable HTTP, next to the same call made directly by the MCP SDK's
// client from Node (mcp_direct.mjs) and to the engine's round trip of a
// trivial job. The three are measured in interleaved rounds (trivial job,
// helper, direct call; the reverse order every other round), so that all three
// see the same machine: on a shared machine its speed drifts between one
// minute and the next. Also counts server starts and handshakes: calls on a
// pooled connection must add none.
//
// Usage: bench_mcp <lumivar-helper> <mcp-peers node_modules> <mcp_direct.mjs> [calls]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "helper_launch.h"
#include "local-service/service.h"
#include "stats.h"

using namespace lumivar;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

using lumivar::bench::median;

int freePort() {
  // The system's choice for a socket bound to port 0, released again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

size_t count(const fs::path& file, const std::string& what) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  size_t n = 0;
  for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
  return n;
}

// Submits a job and waits for its result; the result, or null on time-out.
json::Value run(LocalService& service, json::Value job) {
  const std::string id = service.submit(std::move(job));
  auto result = service.waitResult(id, seconds(60));
  service.forget(id);
  return result ? *result : json::Value();
}

json::Value mcpJob(const std::string& server, json::Value message) {
  return json::Value::record(
      {{"tool", "device_mcp"},
       {"scope", "bench"},
       // Approval is not what is measured: the web mode lets every action run.
       {"mode", "bypassPermissions"},
       {"arguments", json::Value::record({{"server", server}, {"message", std::move(message)}})}});
}

json::Value echoCall(int id) {
  return json::Value::record(
      {{"jsonrpc", "2.0"},
       {"id", id},
       {"method", "tools/call"},
       {"params",
        json::Value::record(
            {{"name", "echo"}, {"arguments", json::Value::record({{"message", "bench"}})}})}});
}

bool echoed(const json::Value& result) {
  return json::marshal(result).find("Echo: bench") != std::string::npos;
}

// mcp_direct.mjs, kept running: each call is one line out and one line back
// with the call's own time, measured inside Node.
class DirectPeer {
 public:
  bool start(const std::string& script, const std::string& modules, const std::string& url) {
    auto started = Process::start({.path = "node",
                                   .args = {script, modules, url},
                                   .stdinPipe = true,
                                   .onStdout = [this](std::string_view out) {
                                     std::lock_guard<std::mutex> g(mu_);
                                     buffer_.append(out);
                                     cv_.notify_all();
                                   }});
    if (!started.ok()) return false;
    proc_.emplace(std::move(*started));
    return nextLine() == "ready";
  }

  // One echo call over "stdio" or "http"; its time in microseconds.
  double call(const std::string& kind) {
    if (!proc_->writeStdin(background(), kind + "\n").ok()) {
      throw std::runtime_error("mcp_direct.mjs has ended");
    }
    const std::string line = nextLine();
    char* end = nullptr;
    const double us = std::strtod(line.c_str(), &end);
    if (line.empty() || *end != '\0') throw std::runtime_error("mcp_direct.mjs: " + line);
    return us;
  }

  ~DirectPeer() {
    if (!proc_) return;
    proc_->closeStdin();
    if (!proc_->wait(withTimeout(background(), seconds(10)))) killProcessGroup(*proc_);
  }

 private:
  std::string nextLine() {
    std::unique_lock<std::mutex> lk(mu_);
    // Bounded: a peer that hangs ends the benchmark with what it printed.
    if (!cv_.wait_for(lk, seconds(60), [&] { return buffer_.find('\n') != std::string::npos; })) {
      return "no answer in 60 s: " + buffer_;
    }
    const size_t nl = buffer_.find('\n');
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
  }

  std::optional<Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_mcp <lumivar-helper> <peers node_modules> <mcp_direct.mjs>"
                 " [calls]\n");
    return 2;
  }
  const std::string modules = fs::absolute(argv[2]).string();
  const std::string everything = modules + "/@modelcontextprotocol/server-everything/dist/index.js";
  const int calls = argc > 4 ? std::atoi(argv[4]) : 200;

  char dirTemplate[] = "/tmp/lumivar-bench-mcp-XXXXXX";
  const fs::path dir = ::mkdtemp(dirTemplate);
  // Declared before the processes, so it goes after they have been stopped.
  const ScopeExit removeDir([&dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });

  // The HTTP server, its sessions counted from its own log.
  const int httpPort = freePort();
  std::mutex logMu;
  std::string httpLog;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PORT=" + std::to_string(httpPort));
  auto httpStarted = Process::start({.path = "node",
                                     .args = {everything, "streamableHttp"},
                                     .env = env,
                                     .mergeOutput = true,
                                     .onStdout = [&](std::string_view out) {
                                       std::lock_guard<std::mutex> g(logMu);
                                       httpLog.append(out);
                                     }});
  if (!httpStarted.ok()) {
    std::fprintf(stderr, "cannot start server-everything\n");
    return 1;
  }
  Process& httpServer = *httpStarted;
  auto sessions = [&] {
    std::lock_guard<std::mutex> g(logMu);
    size_t n = 0;
    for (size_t at = 0; (at = httpLog.find("Session initialized", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> g(logMu);
      if (httpLog.find("listening on port") != std::string::npos) break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }

  // The stdio server behind wrappers that log its starts: one that becomes
  // the server (timed), one that also logs everything the helper writes to it
  // through tee (counted only, since the extra process in between costs time).
  const fs::path starts = dir / "stdio-starts";
  const fs::path sent = dir / "stdio-sent";
  const fs::path wrapper = dir / "everything-stdio";
  const fs::path loggedWrapper = dir / "everything-stdio-logged";
  std::ofstream(wrapper) << "#!/bin/sh\necho started >> '" << starts.string() << "'\nexec node '"
                         << everything << "' stdio\n";
  std::ofstream(loggedWrapper) << "#!/bin/sh\necho started >> '" << starts.string()
                               << ".logged'\ntee -a '" << sent.string() << "' | node '"
                               << everything << "' stdio\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  fs::permissions(loggedWrapper, fs::perms::owner_all);
  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/mcp";
  std::ofstream(dir / "s.json") << R"({"local_cap":0})";
  std::ofstream(dir / ".korvel.json") << json::marshal(json::Value::record(
      {{"mcpServers",
        json::Value::record(
            {{"ev-stdio", json::Value::record({{"command", wrapper.string()}})},
             {"ev-stdio-logged", json::Value::record({{"command", loggedWrapper.string()}})},
             {"ev-http", json::Value::record({{"type", "http"}, {"url", url}})}})}}));

  LocalServiceOptions so;
  so.takeHold = seconds(20);
  LocalService service(so);
  service.start();
  ProcessOptions p =
      bench::helperOptions(argv[1], service.port(), service.code(), dir, (dir / "s.json").string());
  auto started = Process::start(std::move(p));
  if (!started.ok()) {
    std::fprintf(stderr, "cannot start the helper\n");
    return 1;
  }
  Process& helper = *started;

  auto trivialJob = [&] {
    const auto t0 = steady_clock::now();
    if (run(service, json::Value::record({{"tool", "mac_foo"}})).isNull()) {
      throw std::runtime_error("the helper does not answer");
    }
    return duration<double, std::micro>(steady_clock::now() - t0).count();
  };
  DirectPeer direct;
  size_t peerSessions = 0;
  try {
    for (int i = 0; i < 20; ++i) trivialJob();
    if (!direct.start(argv[3], modules, url)) {
      std::fprintf(stderr, "mcp_direct.mjs did not start\n");
      return 1;
    }
    // The direct client's own session is not the helper's.
    peerSessions = sessions();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  struct Figure {
    double helperUs = 0;
    double directUs = 0;
    double trivialUs = 0;
    size_t starts = 0;      // server processes started (stdio) or sessions (HTTP)
    size_t handshakes = 0;  // "initialize" requests the server received
    size_t added = 0;       // starts and handshakes during the measured calls
  };
  // directKind: the peer's client for the same server ("stdio" or "http"), or
  // empty to time the helper alone.
  auto measure = [&](const std::string& server, const std::string& directKind, int calls,
                     auto starts, auto handshakes) {
    Figure f;
    // The first call opens the connection, handshakes and asks for approval
    // (answered "always" for the conversation).
    const json::Value init = json::Value::record(
        {{"jsonrpc", "2.0"},
         {"id", 0},
         {"method", "initialize"},
         {"params",
          json::Value::record(
              {{"protocolVersion", "2025-06-18"},
               {"capabilities", json::Value::object()},
               {"clientInfo", json::Value::record({{"name", "bench"}, {"version", "1"}})}})}});
    run(service, mcpJob(server, init));
    for (int i = 0; i < 10; ++i) {
      const json::Value r = run(service, mcpJob(server, echoCall(i + 1)));
      if (!echoed(r)) {
        throw std::runtime_error(server + ": echo failed: " + json::marshal(r));
      }
    }
    const size_t before = starts() + handshakes();
    std::vector<double> times, directTimes, trivialTimes;
    auto helperCall = [&](int i) {
      const auto t0 = steady_clock::now();
      const json::Value r = run(service, mcpJob(server, echoCall(100 + i)));
      times.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
      if (!echoed(r)) {
        throw std::runtime_error(server + ": echo failed: " + json::marshal(r));
      }
    };
    for (int i = 0; i < calls; ++i) {
      if (directKind.empty()) {
        helperCall(i);
      } else if (i % 2 == 0) {
        trivialTimes.push_back(trivialJob());
        helperCall(i);
        directTimes.push_back(direct.call(directKind));
      } else {
        directTimes.push_back(direct.call(directKind));
        helperCall(i);
        trivialTimes.push_back(trivialJob());
      }
    }
    f.helperUs = median(times);
    if (!directKind.empty()) {
      f.directUs = median(directTimes);
      f.trivialUs = median(trivialTimes);
    }
    f.starts = starts();
    f.handshakes = handshakes();
    f.added = f.starts + f.handshakes - before;
    return f;
  };
  Figure stdio, logged, http;
  try {
    stdio = measure(
        "ev-stdio", "stdio", calls, [&] { return count(starts, "started"); },
        [] { return size_t{0}; });
    logged = measure(
        "ev-stdio-logged", "", 20, [&] { return count(starts.string() + ".logged", "started"); },
        [&] { return count(sent, R"("method":"initialize")"); });
    auto helperSessions = [&] { return sessions() - peerSessions; };
    http = measure("ev-http", "http", calls, helperSessions, helperSessions);
  } catch (const std::exception& e) {
    // Returning, not exiting, so that the servers and the helper are stopped.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  std::printf("%d interleaved rounds of trivial job, helper and direct call; medians\n", calls);
  std::printf("%-6s %12s %12s %12s %8s %8s  %s\n", "", "trivial (us)", "helper (us)", "direct (us)",
              "ratio", "target", "reuse");
  auto row = [&](const char* name, const Figure& f, const char* what, int n) {
    std::printf("%-6s %12.0f %12.0f %12.0f %8.2f %8s  %zu %s", name, f.trivialUs, f.helperUs,
                f.directUs, f.helperUs / (f.directUs + f.trivialUs), "<= 1.5", f.starts, what);
    if (f.handshakes > 0) std::printf(" and %zu handshakes", f.handshakes);
    std::printf(" in all, %zu of them during the %d measured calls\n", f.added, n);
  };
  row("stdio", stdio, "process starts", calls);
  row("http", http, "sessions", calls);
  std::printf(
      "stdio through tee, to count what the server receives: %zu process starts and %zu "
      "handshakes in all, %zu of them during 20 measured calls\n",
      logged.starts, logged.handshakes, logged.added);
  std::printf("ratio = helper / (direct call + trivial job)\n");

  helper.signalGroup(SIGTERM);
  (void)helper.wait(withTimeout(background(), seconds(15)));
  killProcessGroup(httpServer);
  service.stop();
  return 0;
}
