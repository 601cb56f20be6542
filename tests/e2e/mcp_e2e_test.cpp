// "device_mcp" through the real binary: a server from the project's
// ".mcp.json" started on first use and kept, read-only hints from its tool
// list deciding which calls need a question, a changed definition starting a
// new server, and nothing left running once the helper has stopped. And a
// Streamable HTTP server that floods the helper with requests while it runs
// with 256 descriptors, as a Mac application does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "testing/shell_util.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using ::testing::HasSubstr;
using testutil::eventually;
using testutil::markedCount;

const std::string kScript = LUMIVAR_SOURCE_DIR "/tests/mcp/scripted_server.js";

void writeServers(const std::filesystem::path& project, const std::string& record) {
  std::ofstream(project / ".mcp.json") << R"({"mcpServers": {"scripted": {"command": "node",
    "args": [")" << kScript << R"(", "good"], "env": {"MCP_RECORD": ")"
                                       << record << R"("}}}})";
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MCP, RelaysToAProjectServerThroughTheRealHelper) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const auto root = std::filesystem::canonical(tmp.path());
  const auto project = root / "project";
  std::filesystem::create_directories(project);
  const std::string first = (root / "first.jsonl").string(),
                    second = (root / "second.jsonl").string();
  writeServers(project, first);
  const std::string settings = (root / "settings.json").string();
  std::ofstream(settings) << R"({"local_cap":1,"project_folder":")" << project.string() << "\"}";
  const std::string mark = randomHex(8);
  // Each action is confirmed on this Mac, and every question is answered no.
  auto helper =
      std::make_unique<Helper>(&service, tmp,
                               HelperOptions{.env = {{"LUMIVAR_TEST_SETTINGS", settings},
                                                     {"LUMIVAR_TEST_LOCAL_ANSWER", "deny"},
                                                     {"SHELL", "/bin/bash"},
                                                     {"HELPER_E2E_MCP_MARK", mark}}});
  auto relay = [&](const std::string& message, const std::string& server = "scripted") {
    auto r = service.waitResult(
        service.submit(
            job("device_mcp", {{"server", server}, {"message", *json::tryParse(message)}})),
        kWait);
    EXPECT_TRUE(r);
    return r ? json::marshal(*r) : std::string();
  };
  auto call = [](const char* tool) {
    return std::string(R"({"jsonrpc":"2.0","id":"k1","method":"tools/call","params":{"name":")") +
           tool + R"("}})";
  };

  // Before any listing every tool call needs the student's approval.
  EXPECT_THAT(relay(call("look")), HasSubstr(R"("code":"denied")"));
  EXPECT_EQ(relay(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            R"({"ok":true,"response":{"id":1,"jsonrpc":"2.0","result":{"tools":[)"
            R"({"annotations":{"readOnlyHint":true},"name":"look"},)"
            R"({"annotations":{"readOnlyHint":false},"name":"change"},{"name":"plain"}]}}})");
  // The listing marked "look" read-only: it now runs without a question.
  EXPECT_EQ(relay(call("look")),
            R"({"ok":true,"response":{"error":{"code":-32602,"message":"no tool look"},)"
            R"("id":"k1","jsonrpc":"2.0"}})");
  EXPECT_THAT(relay(call("change")), HasSubstr(R"("code":"denied")"));
  EXPECT_THAT(fileText(first), ::testing::Not(HasSubstr(R"("name":"change")")));
  // The helper and its one server.
  EXPECT_EQ(markedCount(mark), 2);

  // A changed definition: the next job closes the old server and starts anew.
  writeServers(project, second);
  EXPECT_EQ(relay(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
            R"({"ok":true,"response":{"id":2,"jsonrpc":"2.0","result":{}}})");
  EXPECT_THAT(fileText(second), HasSubstr(R"("method":"initialize")"));
  EXPECT_TRUE(eventually([&] { return markedCount(mark) == 2; }));

  EXPECT_EQ(
      relay(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "missing"),
      R"({"code":"not_found","error":"这台电脑上没有名为 missing 的 MCP 服务器。","ok":false})");

  helper->signal(SIGTERM);
  ASSERT_TRUE(helper->waitExit());
  EXPECT_THAT(helper->logText(), HasSubstr("mcp server scripted started (pid"));
  helper.reset();
  EXPECT_EQ(markedCount(mark), 0);
}

// tests/mcp/flood_server.js on a loopback port of its own choosing.
class FloodServer {
 public:
  FloodServer() {
    auto started = Process::start({.path = "node",
                                   .args = {LUMIVAR_SOURCE_DIR "/tests/mcp/flood_server.js"},
                                   .stdinPipe = true,
                                   .onStdout = [this](std::string_view out) {
                                     std::lock_guard<std::mutex> g(mu_);
                                     port_.append(out);
                                     cv_.notify_all();
                                   }});
    if (!started.ok()) {
      ADD_FAILURE() << "node: " << started.error().text;
      return;
    }
    process_.emplace(std::move(started).value());
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, kWait, [this] { return port_.find('\n') != std::string::npos; })) {
      ADD_FAILURE() << "the flood server did not start";
    }
  }
  ~FloodServer() {
    if (process_) killProcessGroup(*process_);
  }
  std::string url() const {
    std::lock_guard<std::mutex> g(mu_);
    return "http://127.0.0.1:" + port_.substr(0, port_.find('\n')) + "/mcp";
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string port_;
  std::optional<Process> process_;
};

// Threads of a live process; 0 where it cannot be read.
int threadsOf(pid_t pid) {
#if defined(__linux__)
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
#else
  (void)pid;
#endif
  return 0;
}

TEST(MCP, ARequestFloodLeavesOtherJobsAlone) {
  constexpr int kPings = 20000;
  FloodServer flood;
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const auto project = std::filesystem::canonical(tmp.path()) / "project";
  std::filesystem::create_directories(project);
  std::ofstream(project / ".mcp.json")
      << R"({"mcpServers": {"flood": {"type": "http", "url": ")" << flood.url() << R"("}}})";
  const std::string settings = (tmp.path() / "settings.json").string();
  std::ofstream(settings) << R"({"project_folder":")" << project.string() << "\"}";

  // The helper starts with the descriptor limit of a Mac application; the
  // test and the server keep theirs.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::optional<Helper> helper;
  helper.emplace(&service, tmp, HelperOptions{.env = {{"LUMIVAR_TEST_SETTINGS", settings}}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  const std::string floodJob = service.submit(
      job("device_mcp",
          {{"server", "flood"},
           {"message", *json::tryParse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                       R"("params":{"name":"flood","arguments":{"count":)" +
                                       std::to_string(kPings) + "}}}")}},
          "s1", {{"mode", "bypassPermissions"}}));
  // Other jobs while the flood goes on: every one is answered as usual.
  int others = 0, mostThreads = 0;
  std::optional<json::Value> flooded;
  while (!(flooded = service.waitResult(floodJob, std::chrono::milliseconds(200)))) {
    mostThreads = std::max(mostThreads, threadsOf(helper->pid()));
    auto r = service.waitResult(service.submit(job("device_rules", {{"action", "list"}})), kWait);
    ASSERT_TRUE(r);
    ASSERT_EQ(str(*r, "code"), "") << json::marshal(*r);
    ++others;
    ASSERT_LT(others, 2000) << "the flood never ended";
  }
  EXPECT_GT(others, 0);
  const json::Value* response = flooded->find("response");
  const json::Value* result = response ? response->find("result") : nullptr;
  ASSERT_TRUE(result) << json::marshal(*flooded);
  EXPECT_EQ(json::marshal(*result->find("replies")), std::to_string(kPings));
  // A few connections at once (the server counts them), not one per request.
  EXPECT_LE(std::stoi(json::marshal(*result->find("mostConnections"))), 8);
  // A few workers, not a thread per request (where threads can be counted).
  EXPECT_LT(mostThreads, 100);
}

}  // namespace
}  // namespace lumivar::e2e
