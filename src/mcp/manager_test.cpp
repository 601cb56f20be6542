// The manager against scripted transports: response shapes, the handshake,
// time limits, the pool and its janitor, expired sessions.
#include "mcp/manager.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "mcp/mcp_test_util.h"
#include "testing/json_members.h"
#include "testing/lock_util.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

using mcptest::FakeTransport;
using testutil::member;

// Waits for ctx to end and raises Cancelled, as a transport does when the
// server never answers.
Expected<rpcResponse, TransportError> never(const ContextPtr& ctx) {
  ctx->wait();
  throw Cancelled();
}

// Fixture with one http server named "web" whose transports are fakes. They look up script through
// this on every call, so a test can set it before or after make(). The lists of what was opened
// are filled under mu because the opener runs on whichever thread runs the job.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    settings->SetProjectFolder(fx.project());
    servers.set({mcptest::httpServer("web", "http://127.0.0.1:9/mcp")});
  }

  // Builds a manager without connecting. The opener runs when connection() needs a new transport,
  // so opens() counts real openings and transport(0) is the first of them.
  std::unique_ptr<MCPManager> make(MCPManager::Options o = {}) {
    auto m = std::make_unique<MCPManager>(settings, env, servers.discover(), o);
    m->setHttpOpener([this](const HttpEndpoint& e, AnswerServer) {
      auto t = std::make_shared<FakeTransport>(
          [this](const ContextPtr& ctx, std::string_view method, std::string_view params) {
            return script(ctx, method, params);
          });
      std::lock_guard<std::mutex> g(mu);
      opened.push_back(t);
      endpoints.push_back(e);
      return Expected<std::shared_ptr<mcpTransport>, std::string>(t);
    });
    return m;
  }

  size_t opens() {
    std::lock_guard<std::mutex> g(mu);
    return opened.size();
  }
  std::shared_ptr<FakeTransport> transport(size_t i) {
    std::lock_guard<std::mutex> g(mu);
    return opened.at(i);
  }

  testutil::ShellFixture fx{"/bin/bash"};
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<LoginEnvironment> env = std::make_shared<LoginEnvironment>();
  mcptest::ServerList servers;
  // Default server: the first field of an answer is the result, the second the error.
  // "empty/result" gives no result and the error text "null", which send() must treat as success
  // with "{}".
  std::function<Expected<rpcResponse, TransportError>(const ContextPtr&, std::string_view,
                                                      std::string_view)>
      script = [](const ContextPtr&, std::string_view method,
                  std::string_view) -> Expected<rpcResponse, TransportError> {
    if (method == "initialize") return rpcResponse{R"({"protocolVersion":"2025-06-18"})", ""};
    if (method == "fail/me") return rpcResponse{"", R"({"code":-1,"message":"no"})"};
    if (method == "empty/result") return rpcResponse{"", "null"};
    return rpcResponse{R"({"tools":[]})", ""};
  };
  std::mutex mu;
  std::vector<std::shared_ptr<FakeTransport>> opened;
  std::vector<HttpEndpoint> endpoints;
};

// The id must return as it was written, including 1e400, which is too large for a double. A
// missing or null id makes the message a notification, whose response is null.
TEST_F(ManagerTest, ResponsesCarryTheServiceIDAndTheServerAnswer) {
  struct Case {
    const char* message;
    const char* response;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"abc","method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":"abc","result":{"tools":[]}})"},
      {R"({"id":1e400,"method":"fail/me","params":{"a":1}})",
       R"({"jsonrpc":"2.0","id":1e400,"error":{"code":-1,"message":"no"}})"},
      {R"({"id":7,"method":"empty/result"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"method":"notifications/roots/list_changed"})", "null"},
      {R"({"id":null,"method":"notifications/progress","params":{}})", "null"},
      {R"({"method":"notifications/initialized"})", "null"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":"x"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18"}})"},
  };
  auto m = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result r = mcptest::run(*m, "web", c.message);
    EXPECT_EQ(member(r, "ok"), "true");
    EXPECT_EQ(member(r, "response"), c.response);
  }
  // All seven messages share one connection, since nothing between them changes the definition or
  // ends the transport.
  ASSERT_EQ(opens(), 1u);
  // Four calls for seven messages: the manager's own handshake and three forwarded requests. The
  // three notifications are recorded in notes(), and the last message, an initialize, is answered
  // from the stored handshake result. A request without params leaves just the trailing space.
  EXPECT_EQ(
      transport(0)->calls(),
      (std::vector<std::string>{
          R"(initialize {"capabilities":{"roots":{"listChanged":false}},"clientInfo":{"name":"lumivar-helper","version":"13.0.0"},"protocolVersion":"2025-06-18"})",
          "tools/list ", R"(fail/me {"a":1})", "empty/result "}));
  // The helper's own "notifications/initialized" went out once; the
  // service's was swallowed.
  EXPECT_EQ(transport(0)->notes(), (std::vector<std::string>{"notifications/initialized ",
                                                             "notifications/roots/list_changed ",
                                                             "notifications/progress {}"}));
}

// What is kept depends on protocolVersion. Without it the helper's version and clientInfo are
// filled in, even over a given clientInfo, while unknown members such as "extra" stay. With it
// both given values stay. The capabilities are replaced in either case, and params that are not an
// object count as none.
TEST_F(ManagerTest, HandshakeParamsAreCompleted) {
  struct Case {
    const char* stored;
    const char* params;
  } cases[] = {
      {"",
       R"({"capabilities":{"roots":{"listChanged":false}},"clientInfo":{"name":"lumivar-helper","version":"13.0.0"},"protocolVersion":"2025-06-18"})"},
      {R"({"clientInfo":{"name":"korvel"},"capabilities":{"sampling":{}},"extra":1})",
       R"({"capabilities":{"roots":{"listChanged":false}},"clientInfo":{"name":"lumivar-helper","version":"13.0.0"},"extra":1,"protocolVersion":"2025-06-18"})"},
      {R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"korvel"},"capabilities":{"sampling":{}}})",
       R"({"capabilities":{"roots":{"listChanged":false}},"clientInfo":{"name":"korvel"},"protocolVersion":"2024-11-05"})"},
      {"[1,2]",
       R"({"capabilities":{"roots":{"listChanged":false}},"clientInfo":{"name":"lumivar-helper","version":"13.0.0"},"protocolVersion":"2025-06-18"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto m = make();
    // The empty row sends no initialize at all, so it covers a server for which nothing was ever
    // stored.
    if (*c.stored) {
      mcptest::run(*m, "web",
                   std::string(R"({"id":1,"method":"initialize","params":)") + c.stored + "}");
    }
    EXPECT_EQ(MCPManagerTestPeer::initParamsFor(*m, "web"), c.params);
  }
}

// A pooled connection has had its handshake, so a later initialize gets the saved result under its
// own id. Its params are still stored, for the next connection.
TEST_F(ManagerTest, SecondInitializeGetsTheFirstHandshakeResult) {
  auto m = make();
  Result first = mcptest::run(
      *m, "web", R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  Result second = mcptest::run(
      *m, "web", R"({"id":2,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
  EXPECT_EQ(member(second, "response"),
            R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18"}})");
  ASSERT_EQ(opens(), 1u);
  // One recorded call means that the second initialize did not reach the server.
  ASSERT_EQ(transport(0)->calls().size(), 1u);
  EXPECT_NE(transport(0)->calls()[0].find("2024-11-05"), std::string::npos);
  // Only the next new connection uses the newer params.
  m->Forget("web");
  // Forget() emptied the pool but not the stored params. This ping therefore opens a second
  // transport, whose first call is a handshake with the version from the second initialize.
  mcptest::run(*m, "web", R"({"id":3,"method":"ping"})");
  ASSERT_EQ(opens(), 2u);
  EXPECT_NE(transport(1)->calls()[0].find("2099-01-01"), std::string::npos);
}

// A handshake can fail by an error answer, by silence or by a transport error. In each case
// connection() must release and drop the connection, so that the next job starts afresh.
TEST_F(ManagerTest, HandshakeFailuresDropTheConnection) {
  struct Case {
    const char* name;
    std::function<Expected<rpcResponse, TransportError>(const ContextPtr&)> initialize;
    const char* error;
  } cases[] = {
      {"refused",
       [](const ContextPtr&) -> Expected<rpcResponse, TransportError> {
         return rpcResponse{"", R"({"code":-32000,"message":"go away"})"};
       },
       R"(MCP 服务器不可用：MCP 服务器拒绝了 initialize：{"code":-32000,"message":"go away"})"},
      {"no answer", never, "MCP 服务器不可用：MCP 服务器启动后没有回复 initialize"},
      {"transport",
       [](const ContextPtr&) -> Expected<rpcResponse, TransportError> {
         return TransportError{"MCP 服务器进程已结束（已退出）"};
       },
       "MCP 服务器不可用：MCP 服务器进程已结束（已退出）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's manager was destroyed at the end of its loop body, so the indexes can
    // start from 0 again.
    opened.clear();
    script = [&c](const ContextPtr& ctx, std::string_view method,
                  std::string_view) -> Expected<rpcResponse, TransportError> {
      if (method == "initialize") return c.initialize(ctx);
      return rpcResponse{"{}", ""};
    };
    // The short limit is for the "no answer" row, whose script waits until its context ends.
    auto m = make({.InitTimeout = std::chrono::milliseconds(100)});
    Result r = mcptest::run(*m, "web", R"({"id":1,"method":"tools/list"})");
    EXPECT_EQ(member(r, "code"), R"("mcp_unavailable")");
    EXPECT_EQ(mcptest::text(r, "error"), c.error);
    // The text comes from the transport that failed, which shows that ConnectFailure carried it
    // out although it is no longer pooled.
    EXPECT_EQ(mcptest::text(r, "stderr"), "recent stderr");
    // Closing runs as a background task, so the result may arrive before the close does.
    testutil::eventually([&] { return transport(0)->closed == 1; });
    mcptest::run(*m, "web", R"({"id":2,"method":"tools/list"})");
    // Were the failed connection still pooled, the second request would reuse it and the count
    // would stay at 1.
    EXPECT_EQ(opens(), 2u);
  }
}

// When the request limit ends the wait, the transport raises Cancelled while the job's own context
// is still live. send() must turn that into a failure result, not let it out as a cancelled job.
TEST_F(ManagerTest, SlowRequestFailsAndKeepsTheConnection) {
  script = [](const ContextPtr& ctx, std::string_view method,
              std::string_view) -> Expected<rpcResponse, TransportError> {
    if (method == "initialize") return rpcResponse{"{}", ""};
    if (method == "tools/call") return never(ctx);
    return rpcResponse{"{}", ""};
  };
  auto m = make({.RequestTimeout = std::chrono::milliseconds(100)});
  Result r = mcptest::run(*m, "web", R"({"id":1,"method":"tools/call","params":{"name":"t"}})");
  // The message is a fixed text, so it reads the same under this test's limit of 100 ms.
  EXPECT_EQ(mcptest::text(r, "error"), "MCP 服务器不可用：MCP 服务器 10 分钟没有回复");
  EXPECT_EQ(member(mcptest::run(*m, "web", R"({"id":2,"method":"ping"})"), "ok"), "true");
  EXPECT_EQ(opens(), 1u);
  // A timeout is not an expired session: forward() neither retries nor drops, and the ping above
  // went over the same transport.
  EXPECT_EQ(transport(0)->closed, 0);
}

// Cancels a job at two depths. During "initialize" the exception leaves through the catch in
// connection(), during "tools/call" through the scope guard in forward(). Both must give the use
// count back.
TEST_F(ManagerTest, CancelledJobRaisesCancelled) {
  for (const char* method : {"initialize", "tools/call"}) {
    SCOPED_TRACE(method);
    opened.clear();
    script = [method](const ContextPtr& ctx, std::string_view m,
                      std::string_view) -> Expected<rpcResponse, TransportError> {
      if (m == method) return never(ctx);
      return rpcResponse{"{}", ""};
    };
    // The short idle time makes a lost release visible: with inflight stuck at 1 the janitor would
    // pass the connection by, and the last check would not be met.
    auto m = make({.IdleTimeout = std::chrono::milliseconds(50),
                   .janitorPeriod = std::chrono::milliseconds(10)});
    ContextPtr job = withCancel(background());
    std::thread canceller([&] {
      // A recorded call proves that the job holds a connection, so the cancel cannot come before
      // there is anything to release.
      testutil::eventually([&] { return opens() == 1 && !transport(0)->calls().empty(); });
      job->cancel();
    });
    EXPECT_THROW(
        mcptest::run(*m, "web", R"({"id":1,"method":"tools/call","params":{"name":"t"}})", job),
        Cancelled);
    canceller.join();
    // The job let go of the connection: once idle, the janitor closes it.
    testutil::eventually([&] { return transport(0)->closed == 1; });
  }
}

// With one expiry the first attempt drops its connection and the second succeeds on a new one.
// With two, the second attempt fails as well and its error is returned, so both rows open exactly
// two transports.
TEST_F(ManagerTest, ExpiredSessionReconnectsOnce) {
  struct Case {
    int expiries;
    const char* ok;
    const char* error;
  } cases[] = {{1, "true", "<no text error>"}, {2, "false", "MCP 服务器不可用：MCP 会话已过期"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiries);
    opened.clear();
    std::atomic<int> left{c.expiries};
    script = [&left](const ContextPtr&, std::string_view method,
                     std::string_view) -> Expected<rpcResponse, TransportError> {
      // Counts down across transports: starting from 1, the first listing expires and the retry
      // sees 0 and passes.
      if (method == "tools/list" && left-- > 0) {
        return TransportError{std::string(kSessionExpiredText), true};
      }
      return rpcResponse{"{}", ""};
    };
    auto m = make();
    Result r = mcptest::run(*m, "web", R"({"id":1,"method":"tools/list"})");
    EXPECT_EQ(member(r, "ok"), c.ok);
    EXPECT_EQ(mcptest::text(r, "error"), c.error);
    EXPECT_EQ(opens(), 2u);
    testutil::eventually([&] { return transport(0)->closed == 1; });
  }
}

// The first two rows are refused by forward() from the definition alone. The others get as far as
// open() and fail there, before a transport exists.
TEST_F(ManagerTest, FailuresBeforeAnyConnection) {
  struct Case {
    MCPServer server;
    bool opener;
    const char* code;
    const char* error;
  } cases[] = {
      {mcptest::httpServer("other", "http://127.0.0.1:9/"), true, "not_found",
       "这台电脑上没有名为 web 的 MCP 服务器。"},
      {[] {
         auto s = mcptest::httpServer("web", "http://127.0.0.1:9/");
         s.Type = "sse";
         return s;
       }(),
       true, "unsupported", "旧式 SSE 型 MCP 服务器不受支持，请改用 http（Streamable HTTP）型。"},
      {mcptest::httpServer("web", "http://127.0.0.1:9/"), false, "mcp_unavailable",
       "MCP 服务器不可用：这个版本的助手还不能连接 http 型 MCP 服务器"},
      {mcptest::httpServer("web", "ftp://example.com/${NOPE:-x}"), true, "mcp_unavailable",
       "MCP 服务器不可用：MCP 服务器地址无效：ftp://example.com/x"},
      {mcptest::httpServer("web", "http://"), true, "mcp_unavailable",
       "MCP 服务器不可用：MCP 服务器地址无效：http://"},
      {[] {
         auto s = mcptest::httpServer("web", "");
         s.Type = "ws";
         return s;
       }(),
       true, "mcp_unavailable", "MCP 服务器不可用：不支持的 MCP 服务器类型：ws"},
      {mcptest::stdioServer("web", "no-such-program-here", {}), true, "mcp_unavailable",
       "MCP 服务器不可用：找不到命令 no-such-program-here（PATH 里没有）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    servers.set({c.server});
    // A manager built without make() has no http opener, which is what the row about unsupported
    // http servers needs.
    std::unique_ptr<MCPManager> m =
        c.opener ? make() : std::make_unique<MCPManager>(settings, env, servers.discover());
    Result r = mcptest::run(*m, "web", R"({"id":1,"method":"tools/list"})");
    EXPECT_EQ(member(r, "code"), std::string("\"") + c.code + "\"");
    EXPECT_EQ(mcptest::text(r, "error"), c.error);
    if (std::string(c.code) == "mcp_unavailable") {
      // No transport was made, so forward() fills in an empty text; the member itself must still
      // be present.
      EXPECT_EQ(mcptest::text(r, "stderr"), "");
    }
  }
  // Checked after the loop, so it covers every row: even those with an opener must fail before it
  // is called.
  EXPECT_EQ(opens(), 0u);
}

TEST_F(ManagerTest, HttpEndpointGetsExpandedURLAndHeaders) {
  // The variable exists only in the login shell's startup file, so finding its value in the header
  // proves that expansion uses the captured login environment.
  fx.startup(".bash_profile", "export MCP_TOKEN=s3cret\n");
  auto s = mcptest::httpServer("web", "http://127.0.0.1:9/${MCP_PATH:-mcp}");
  // An unset variable without a default expands to nothing, and the header is still passed on with
  // an empty value.
  s.Headers = {{"Authorization", "Bearer ${MCP_TOKEN}"}, {"X-Empty", "${NOPE}"}};
  servers.set({s});
  auto m = make();
  mcptest::run(*m, "web", R"({"id":1,"method":"ping"})");
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].url, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(endpoints[0].headers, (std::map<std::string, std::string>{
                                      {"Authorization", "Bearer s3cret"}, {"X-Empty", ""}}));
}

TEST_F(ManagerTest, TwoJobsAtOnceShareOneConnection) {
  // Each call waits inside the script until the other arrives. A manager that sent requests one
  // after another would hang here.
  std::latch both(2);
  script = [&both](const ContextPtr&, std::string_view method,
                   std::string_view) -> Expected<rpcResponse, TransportError> {
    if (method == "tools/call") both.arrive_and_wait();
    return rpcResponse{"{}", ""};
  };
  auto m = make();
  auto call = [&] {
    Result r = mcptest::run(*m, "web", R"({"id":1,"method":"tools/call","params":{"name":"t"}})");
    EXPECT_EQ(member(r, "ok"), "true");
  };
  std::thread a(call), b(call);
  a.join();
  b.join();
  ASSERT_EQ(opens(), 1u);
  const auto calls = transport(0)->calls();
  // Both jobs need an initialized connection, but the handshake must go out once for the two of
  // them.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("initialize "); }),
            1);
}

TEST_F(ManagerTest, PoolReplacesChangedAndDeadConnections) {
  auto m = make();
  mcptest::run(*m, "web", R"({"id":1,"method":"ping"})");
  mcptest::run(*m, "web", R"({"id":2,"method":"ping"})");
  EXPECT_EQ(opens(), 1u);

  // Same name, other URL: the fingerprint no longer matches, so connection() moves the pooled
  // transport to its stale list and opens another.
  servers.set({mcptest::httpServer("web", "http://127.0.0.1:9/other")});
  mcptest::run(*m, "web", R"({"id":3,"method":"ping"})");
  EXPECT_EQ(opens(), 2u);
  testutil::eventually([&] { return transport(0)->closed == 1; });

  // The definition is unchanged this time, so only the Alive() check can cause the replacement.
  transport(1)->alive = false;
  mcptest::run(*m, "web", R"({"id":4,"method":"ping"})");
  EXPECT_EQ(opens(), 3u);
  testutil::eventually([&] { return transport(1)->closed == 1; });
}

TEST_F(ManagerTest, JanitorClosesIdleConnections) {
  auto m = make({.IdleTimeout = std::chrono::milliseconds(50),
                 .janitorPeriod = std::chrono::milliseconds(10)});
  mcptest::run(*m, "web", R"({"id":1,"method":"ping"})");
  testutil::eventually([&] { return transport(0)->closed == 1; });
  // The janitor ended when it emptied the pool. This request must start a new one, or the second
  // transport would stay open.
  mcptest::run(*m, "web", R"({"id":2,"method":"ping"})");
  EXPECT_EQ(opens(), 2u);
  testutil::eventually([&] { return transport(1)->closed == 1; });
}

// Holds a request open across janitor rounds to show that a connection with a use count above zero
// is spared, then lets it finish and expects the close.
TEST_F(ManagerTest, JanitorSparesConnectionsInUse) {
  std::atomic<bool> release{false};
  script = [&release](const ContextPtr&, std::string_view method,
                      std::string_view) -> Expected<rpcResponse, TransportError> {
    if (method == "tools/call") {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return rpcResponse{"{}", ""};
  };
  // No idle time at all: every round after the take finds the connection
  // idle by the clock, so only its use can spare it.
  auto m = make({.IdleTimeout = Duration::zero(), .janitorPeriod = std::chrono::milliseconds(5)});
  std::thread job(
      [&] { mcptest::run(*m, "web", R"({"id":1,"method":"tools/call","params":{"name":"t"}})"); });
  // Two recorded calls are the handshake and the tools/call, so the job is now held inside the
  // script.
  testutil::eventually([&] { return opens() == 1 && transport(0)->calls().size() == 2; });
  // Two more finished rounds: the second began after the call was seen.
  const std::uint64_t seen = MCPManagerTestPeer::janitorRounds(*m);
  // A janitor that closed it has stopped: its rounds end with the pool.
  testutil::eventually(
      [&] { return MCPManagerTestPeer::janitorRounds(*m) >= seen + 2 || m->Pooled().empty(); });
  EXPECT_EQ(transport(0)->closed, 0);
  EXPECT_EQ(m->Pooled().size(), 1u);
  // Ending the request brings inflight back to zero, and the next round may then close the
  // connection.
  release = true;
  job.join();
  testutil::eventually([&] { return transport(0)->closed == 1; });
}

TEST_F(ManagerTest, CloseAllAndForget) {
  servers.set({mcptest::httpServer("web", "http://127.0.0.1:9/a"),
               mcptest::httpServer("api", "http://127.0.0.1:9/b")});
  auto m = make();
  mcptest::run(*m, "web", R"({"id":1,"method":"tools/list"})");
  // The scripted listing has no tools, so the hint is planted directly.
  MCPManagerTestPeer::saveHints(*m, "web",
                                R"({"tools":[{"name":"t","annotations":{"readOnlyHint":true}}]})");
  mcptest::run(*m, "api", R"({"id":1,"method":"ping"})");
  EXPECT_TRUE(MCPManagerTestPeer::readOnly(*m, "web", "t"));

  m->Forget("web");
  testutil::eventually([&] { return transport(0)->closed == 1; });
  EXPECT_FALSE(MCPManagerTestPeer::readOnly(*m, "web", "t"));
  // Transports are numbered by opening order: 0 belongs to "web", 1 to "api". Forgetting one
  // server must leave the other connected.
  EXPECT_EQ(transport(1)->closed, 0);

  m->CloseAll();
  EXPECT_EQ(transport(1)->closed, 1);  // waited for
  // The closed flag is checked before the pool and before open(), so the late job gets a failure
  // result and the count of openings stays at 2.
  Result r = mcptest::run(*m, "api", R"({"id":2,"method":"ping"})");
  EXPECT_EQ(mcptest::text(r, "error"), "MCP 服务器不可用：助手正在退出");
  EXPECT_EQ(opens(), 2u);
}

}  // namespace
}  // namespace lumivar
