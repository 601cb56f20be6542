// The transport against the official "everything" server in its own
// Streamable HTTP mode (installed by scripts/setup into tools/mcp-peers).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/errors.h"
#include "base/json.h"
#include "base/process.h"
#include "mcp/http_transport.h"
#include "testing/http_peer.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs a real node server as a child process and drives one client session against it. The helper
// class picks a port, hands it to node through the environment, and blocks until the server's
// output says it is listening, so the test can connect at once. The test then keeps the order a
// session needs: initialize, the initialized notification, and after that the other requests, on
// one transport that remembers the session between them.
const std::string kEverything =
    std::string(LUMIVAR_MCP_PEERS) + "/@modelcontextprotocol/server-everything/dist/index.js";

// server-everything on a free loopback port, stopped with its group at the end.
class EverythingServer {
 public:
  EverythingServer() : port_(testutil::closedPort()) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("PORT=" + std::to_string(port_));
    // The callback takes mu_ because the wait below checks output_ under the same mutex, so text
    // arriving between that check and the sleep still wakes it. Output may come before process_ is
    // set, so the callback leaves process_ alone.
    auto started = Process::start({.path = "node",
                                   .args = {kEverything, "streamableHttp"},
                                   .env = env,
                                   .mergeOutput = true,
                                   .onStdout = [this](std::string_view out) {
                                     std::lock_guard<std::mutex> g(mu_);
                                     output_.append(out);
                                     cv_.notify_all();
                                   }});
    if (started.ok()) {
      process_.emplace(std::move(started).value());
    } else {
      ADD_FAILURE() << "node: " << started.error().text;
      return;
    }
    std::unique_lock<std::mutex> lk(mu_);
    // The text gathered so far is searched as a whole on a wake-up, so a phrase cut between two
    // reads is still found. A failure is recorded without stopping the test; its first ASSERT
    // decides.
    if (!cv_.wait_for(lk, 30s, [this] { return output_.find("listening on port") != npos; })) {
      ADD_FAILURE() << "server-everything did not start: " << output_;
    }
  }
  ~EverythingServer() {
    if (process_) killProcessGroup(*process_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  static constexpr size_t npos = std::string::npos;
  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  // Declared last, so it is destroyed before the mutex, condition variable and text that the
  // output callback reaches through this. Empty when node could not be started, which the
  // destructor checks.
  std::optional<Process> process_;
};

// The value comes back as JSON text, so a string keeps its quotes; a missing key and unreadable
// text both give an empty string.
std::string member(const std::string& raw, std::string_view key) {
  const std::optional<json::Value> v = json::tryParse(raw);
  const json::Value* m = v ? v->find(key) : nullptr;
  return m ? json::marshal(*m) : "";
}

TEST(HttpTransportPeer, EverythingServerOverStreamableHttp) {
  if (!std::filesystem::exists(kEverything)) {
    GTEST_SKIP() << "server-everything is not installed (scripts/setup): " << kEverything;
  }
  EverythingServer server;
  std::mutex mu;
  std::vector<std::string> asked;
  // The answering callback holds references to mu and asked, so they are declared first and
  // outlive the transport. The server, too, is still running while the transport is torn down.
  auto transport = openHttpTransport(std::make_shared<HttpClient>(), server.url(), {},
                                     [&](std::string_view method) -> rpcResponse {
                                       std::lock_guard<std::mutex> g(mu);
                                       asked.emplace_back(method);
                                       if (method == "roots/list") return {"{\"roots\":[]}", ""};
                                       return {"", "{\"code\":-32601,\"message\":\"no\"}"};
                                     });
  // One limit for the whole session, not 60 seconds per call.
  const ContextPtr ctx = withTimeout(background(), 60s);
  auto init = transport->Call(ctx, "initialize",
                              "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{\"roots\":{"
                              "\"listChanged\":false}},\"clientInfo\":{\"name\":\"t\",\"version\":"
                              "\"1\"}}");
  ASSERT_TRUE(init.ok()) << init.error().message;
  EXPECT_EQ(member(init->Result, "protocolVersion"), "\"2025-06-18\"");
  ASSERT_TRUE(transport->Notify(ctx, "notifications/initialized", "").ok());

  // Without the session and protocol headers these would be refused.
  auto tools = transport->Call(ctx, "tools/list", "");
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  EXPECT_THAT(tools->Result, HasSubstr("\"name\":\"echo\""));

  auto echo = transport->Call(ctx, "tools/call",
                              "{\"name\":\"echo\",\"arguments\":{\"message\":\"héllo\"}}");
  ASSERT_TRUE(echo.ok()) << echo.error().message;
  EXPECT_THAT(echo->Result, HasSubstr("héllo"));
  EXPECT_EQ(echo->Error, "");

  // Progress notifications stream by before the answer.
  auto slow = transport->Call(
      ctx, "tools/call",
      "{\"name\":\"trigger-long-running-operation\",\"arguments\":{\"duration\":1,\"steps\":3},"
      "\"_meta\":{\"progressToken\":\"p1\"}}");
  ASSERT_TRUE(slow.ok()) << slow.error().message;
  EXPECT_THAT(slow->Result, HasSubstr("Long running operation completed"));

  auto prompts = transport->Call(ctx, "prompts/list", "{}");
  ASSERT_TRUE(prompts.ok()) << prompts.error().message;
  auto resources = transport->Call(ctx, "resources/list", "{}");
  ASSERT_TRUE(resources.ok()) << resources.error().message;
  EXPECT_THAT(resources->Result, HasSubstr("\"resources\""));

  // ok() says that an answer came, not that the tool worked. An unknown tool may be refused with a
  // JSON-RPC error or with a result marked isError, and either passes.
  auto missing = transport->Call(ctx, "tools/call", "{\"name\":\"no-such-tool\"}");
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_TRUE(!missing->Error.empty() || missing->Result.find("isError") != std::string::npos)
      << missing->Result;
}

}  // namespace
}  // namespace lumivar
