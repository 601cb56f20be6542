// Hostile HTTP peers: answers that never end, answers far too large, hosts
// that do not exist, headers that would forge request lines. Each ends in a
// clear failure, in bounded time and memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "mcp/http_transport.h"
#include "testing/counted_heap.h"
#include "testing/env.h"
#include "testing/http_peer.h"
#include "testing/lock_util.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::FakeService;

rpcResponse refuseAll(std::string_view) { return {"", "{\"code\":-32601,\"message\":\"no\"}"}; }

// Serves an endless event stream of comments to requests, 202 to the rest.
FakeService::Handler endlessStream(std::atomic<int>& streams) {
  return [&streams](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("\"id\"") == std::string::npos) {
      res.status = 202;
      return;
    }
    ++streams;
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(5ms);
      return sink.write(": still here\n\n", 14);
    });
  };
}

TEST(HttpTransportLimits, EndlessStreamEndsWithTheContextOrClose) {
  std::atomic<int> streams{0};
  FakeService peer(endlessStream(streams));
  auto client = std::make_shared<HttpClient>();
  auto transport = openHttpTransport(client, peer.origin() + "mcp", {}, refuseAll);

  // The stream never ends: only the context or Close can end a call before
  // the guard does. A cancelled job, once the peer has the request:
  const ContextPtr job = withCancel(background());
  std::thread canceller([&] {
    testutil::eventually([&] { return streams == 1; });
    job->cancel();
  });
  {
    testutil::HangGuard guard("cancelled call still waiting");
    EXPECT_THROW((void)transport->Call(job, "tools/call", "{}"), Cancelled);
  }
  canceller.join();

  // Closing ends a call still waiting, and every call after it.
  std::thread closer([&] {
    testutil::eventually([&] { return streams == 2; });
    transport->Close();
  });
  std::optional<Expected<rpcResponse, TransportError>> out;
  {
    testutil::HangGuard guard("call still waiting after Close");
    out = transport->Call(background(), "tools/call", "{}");
  }
  closer.join();
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().message, "MCP 连接已关闭");
  out = transport->Call(background(), "tools/call", "{}");
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().message, "MCP 连接已关闭");
  EXPECT_EQ(streams, 2);

  // The request limit the manager derives, on a connection of its own.
  auto limited = openHttpTransport(client, peer.origin() + "mcp", {}, refuseAll);
  testutil::HangGuard guard("call past its deadline still waiting");
  EXPECT_THROW((void)limited->Call(withTimeout(background(), 300ms), "tools/call", "{}"),
               Cancelled);
}

// A 1 GB answer, sent in 1 MiB pieces after `prefix`, counting what went out.
FakeService::Handler gigabyte(const std::string& type, std::string prefix,
                              std::atomic<size_t>& sent) {
  return [type, prefix, &sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        (size_t{1} << 30) + prefix.size(), type,
        [prefix, &sent](size_t offset, size_t length, httplib::DataSink& sink) {
          static const std::string block(size_t{1} << 20, 'x');
          if (offset < prefix.size()) {
            sent += prefix.size();
            return sink.write(prefix.data(), prefix.size());
          }
          const size_t n = std::min(length, block.size());
          sent += n;
          return sink.write(block.data(), n);
        });
  };
}

TEST(HttpTransportLimits, GigabyteAnswersStopAtTheCap) {
  struct Case {
    const char* name;
    std::string type;
    std::string prefix;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"JSON", "application/json", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"",
       "MCP 服务器的回复不是 JSON：超过 64 MiB"},
      {"one event", "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"",
       "MCP 服务器的事件超过 64 MiB"},
  };
  for (const Case& c : cases) {
    std::atomic<size_t> sent{0};
    FakeService peer(gigabyte(c.type, c.prefix, sent));
    auto client = std::make_shared<HttpClient>();
    auto transport = openHttpTransport(client, peer.origin() + "mcp", {}, refuseAll);
    std::optional<Expected<rpcResponse, TransportError>> out;
    const size_t peak = testutil::peakDuring(
        [&] { out.emplace(transport->Call(background(), "tools/call", "{}")); });
    ASSERT_FALSE(out->ok()) << c.name;
    EXPECT_EQ(out->error().message, c.error) << c.name;
    // Twice the cap and some: a string growing to the cap, and what the
    // client and the peer hold meanwhile.
    EXPECT_LT(peak, size_t{160} << 20) << c.name << ": peak " << (peak >> 20) << " MiB";
    // Reading stopped near the cap, not at the end of the gigabyte.
    EXPECT_LT(sent.load(), size_t{512} << 20) << c.name;
  }
}

// Serves body, prepared beforehand, without copying it per request.
FakeService::Handler serve(const std::string& type, const std::string& body) {
  return [type, &body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        body.size(), type, [&body](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(body.data() + offset, std::min<size_t>(length, 1 << 20));
        });
  };
}

// `count` one-element arrays: "[0],[0],...,[0]".
std::string values(size_t count) {
  std::string s;
  s.reserve(4 * count);
  for (size_t i = 0; i < count; ++i) s += i ? ",[0]" : "[0]";
  return s;
}

// Answers of millions of values cost about their size while they are read:
// the answer's text, and the result taken from it as it arrived; a batch is
// read once, and only the element answering the request is kept.
TEST(HttpTransportLimits, LargeAnswersCostAboutTheirSize) {
  const std::string big = values(1'500'000);  // 6 MB
  std::string batch = R"([{"jsonrpc":"2.0","method":"notifications/message"})";
  for (int i = 0; i < 4; ++i) {
    batch += R"(,{"result":{"v":[)" + big + R"(]},"jsonrpc":"2.0","id":)" +
             std::to_string(100 + i) + "}";
  }
  batch += R"(,{"result":{"v":[[0]]},"jsonrpc":"2.0","id":1}])";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string result;
  } cases[] = {
      {"JSON", "application/json", R"({"result":{"v":[)" + big + R"(]},"jsonrpc":"2.0","id":1})",
       R"({"v":[)" + big + "]}"},
      {"batch", "application/json", batch, R"({"v":[[0]]})"},
      {"event", "text/event-stream",
       "data: {\"result\":{\"v\":[" + big + "]},\"jsonrpc\":\"2.0\",\"id\":1}\n\n",
       R"({"v":[)" + big + "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService peer(serve(c.type, c.body));
    auto client = std::make_shared<HttpClient>();
    auto transport = openHttpTransport(client, peer.origin() + "mcp", {}, refuseAll);
    const size_t before = testutil::counted_heap::held.load();
    bool same = false;
    const size_t peak = testutil::peakDuring([&] {
      auto out = transport->Call(background(), "tools/call", "{}");
      ASSERT_TRUE(out.ok()) << out.error().message;
      same = out->Result == c.result;
    });
    EXPECT_TRUE(same);
    // The body as it grows and the result: a few times the body, not 100.
    EXPECT_LT(peak, 4 * c.body.size())
        << (peak >> 20) << " MiB for " << (c.body.size() >> 20) << " MiB";
    EXPECT_LT(testutil::counted_heap::held.load(), before + (size_t{1} << 20));
  }
}

TEST(HttpTransportLimits, UnknownHostAndForgedHeaders) {
  testutil::ScopedEnv proxy("http_proxy", std::nullopt);
  testutil::ScopedEnv all("all_proxy", std::nullopt);
  testutil::ScopedEnv allUpper("ALL_PROXY", std::nullopt);
  auto client = std::make_shared<HttpClient>();
  auto lost = openHttpTransport(client, "http://mcp-server.invalid:8123/mcp", {}, refuseAll);
  auto out = lost->Call(withTimeout(background(), 20s), "initialize", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "找不到 MCP 服务器 mcp-server.invalid");

  std::atomic<int> streams{0};
  FakeService peer(endlessStream(streams));
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Token", "a\r\nX-Injected: 1"}, {"X-Token", "a\nb"}, {"Bad Name", "v"}}) {
    auto forged = openHttpTransport(client, peer.origin() + "mcp", {{name, value}}, refuseAll);
    auto n = forged->Notify(background(), "notifications/initialized", "");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message, "MCP 服务器的请求头无效：" + name);
  }
  EXPECT_TRUE(peer.seen().empty());

  // A refused connection is the client's own failure text.
  auto closed = openHttpTransport(
      client, "http://127.0.0.1:" + std::to_string(testutil::closedPort()) + "/mcp", {}, refuseAll);
  out = closed->Call(background(), "initialize", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().message, HasSubstr("Post \"http://127.0.0.1:"));
}

}  // namespace
}  // namespace lumivar
