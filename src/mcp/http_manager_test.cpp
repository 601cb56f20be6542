// The manager over the real HTTP transport and a scripted Streamable HTTP
// peer: a session that expires is handshaken again once, and requests the
// server sends inside a stream get the manager's answers.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "mcp/answers.h"
#include "mcp/http_transport.h"
#include "mcp/manager.h"
#include "mcp/mcp_test_util.h"
#include "testing/http_peer.h"
#include "testing/json_members.h"
#include "testing/lock_util.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

using testutil::FakeService;
using testutil::member;

// Gives the member's value as JSON text, so a string keeps its quotes and has to be compared with
// them. An empty result means that the body does not parse or lacks the member; serve() takes both
// as absent.
std::string field(const std::string& body, std::string_view key) {
  const std::optional<json::Value> v = json::tryParse(body);
  const json::Value* m = v ? v->find(key) : nullptr;
  return m ? json::marshal(*m) : "";
}

// Hands out sessions "s1", "s2", … at each "initialize"; a session in
// `expired` gets 404. tools/call streams a "roots/list" request first and
// answers once the reply has come.
class SessionPeer {
 public:
  SessionPeer()
      : peer_([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); }) {}
  std::string url() const { return peer_.origin() + "mcp"; }
  void expire(const std::string& session) {
    std::lock_guard<std::mutex> g(mu_);
    expired_.insert(session);
  }
  void expireEverySession() { expireAll_ = true; }
  int handshakes() const { return handshakes_; }
  std::vector<std::string> replies() const {
    std::lock_guard<std::mutex> g(mu_);
    return replies_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string session = req.get_header_value("Mcp-Session-Id");
    const std::string method = field(req.body, "method");
    // Handled before the expiry check, so a handshake succeeds even after expireEverySession() and
    // only the requests that follow it are refused.
    if (method == "\"initialize\"") {
      res.set_header("Mcp-Session-Id", "s" + std::to_string(++handshakes_));
      res.set_content(R"({"jsonrpc":"2.0","id":)" + field(req.body, "id") +
                          R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})",
                      "application/json");
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (expireAll_ || expired_.count(session)) {
        res.status = 404;
        return;
      }
      // A body without a method is the client's reply to a request of the server. It is recorded
      // only when its session has not expired.
      if (method.empty()) replies_.push_back(req.body);
    }
    // Messages without an id get 202. A reply has one ("r1"), so it passes this point and gets an
    // event stream too, which the transport drops because it posts replies with id 0.
    if (field(req.body, "id").empty()) {
      res.status = 202;
      return;
    }
    std::string body;
    // Both events go out in one body, the request first, so the client meets it before the answer
    // ends its reading.
    if (method == "\"tools/call\"") {
      body += "data: {\"jsonrpc\":\"2.0\",\"id\":\"r1\",\"method\":\"roots/list\"}\n\n";
    }
    body += "data: {\"jsonrpc\":\"2.0\",\"id\":" + field(req.body, "id") +
            ",\"result\":{\"session\":\"" + session + "\"}}\n\n";
    res.set_content(body, "text/event-stream");
  }

  mutable std::mutex mu_;
  std::set<std::string> expired_;
  std::vector<std::string> replies_;
  // Set by the test without mu_ while requests may be being served, hence atomic.
  std::atomic<bool> expireAll_{false};
  std::atomic<int> handshakes_{0};
  FakeService peer_;  // last: stopped before what it uses goes
};

// The manager is declared last and so destroyed first, while the peer, client and server list
// still exist. The constructor's body runs once the manager is built: folder, server list and
// opener are put in place afterwards, but before the first request.
class HttpManagerTest : public ::testing::Test {
 protected:
  HttpManagerTest() {
    settings->SetProjectFolder(fx.project());
    servers.set({mcptest::httpServer("web", peer.url())});
    manager.setHttpOpener(
        [this](const HttpEndpoint& e,
               AnswerServer answer) -> Expected<std::shared_ptr<mcpTransport>, std::string> {
          return std::shared_ptr<mcpTransport>(
              openHttpTransport(client, e.url, e.headers, std::move(answer)));
        });
  }

  testutil::ShellFixture fx{"/bin/bash"};
  SessionPeer peer;
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<LoginEnvironment> env = std::make_shared<LoginEnvironment>();
  mcptest::ServerList servers;
  MCPManager manager{settings, env, servers.discover()};
};

TEST_F(HttpManagerTest, ExpiredSessionIsHandshakenAgainOnce) {
  Result r = mcptest::run(manager, "web", R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})");
  EXPECT_EQ(member(r, "response"), R"({"jsonrpc":"2.0","id":"a","result":{"session":"s1"}})");
  // From here "s1" gets 404: the next request is refused, a new handshake yields "s2", and the
  // request is repeated under it. The caller sees only the second answer, under its own id "b".
  peer.expire("s1");
  r = mcptest::run(manager, "web", R"({"jsonrpc":"2.0","id":"b","method":"tools/list"})");
  EXPECT_EQ(member(r, "response"), R"({"jsonrpc":"2.0","id":"b","result":{"session":"s2"}})");
  EXPECT_EQ(peer.handshakes(), 2);

  // The new handshake still succeeds and yields "s3", but the repeated request is refused as well.
  // The manager then gives up, so the count goes from 2 to 3 and no further.
  peer.expireEverySession();
  r = mcptest::run(manager, "web", R"({"jsonrpc":"2.0","id":"c","method":"tools/list"})");
  EXPECT_EQ(member(r, "ok"), "false");
  EXPECT_EQ(mcptest::text(r, "code"), "mcp_unavailable");
  EXPECT_EQ(mcptest::text(r, "error"), "MCP 服务器不可用：MCP 会话已过期");
  EXPECT_EQ(member(r, "stderr"), "\"\"");
  EXPECT_EQ(peer.handshakes(), 3);
}

TEST_F(HttpManagerTest, RootsAskedInsideTheStreamGetTheProjectFolder) {
  Result r = mcptest::run(
      manager, "web", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x"}})");
  // The caller's id 7 comes back, although the transport numbers its calls itself.
  EXPECT_EQ(member(r, "response"), R"({"jsonrpc":"2.0","id":7,"result":{"session":"s1"}})");
  // The reply goes out on a POST of its own.
  testutil::eventually([&] { return !peer.replies().empty(); });
  const std::vector<std::string> replies = peer.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(field(replies[0], "id"), "\"r1\"");
  EXPECT_EQ(field(replies[0], "result"),
            R"({"roots":[{"name":"project","uri":")" + fileURL(fx.project()) + R"("}]})");
}

}  // namespace
}  // namespace lumivar
