/*
 * Drives the transport against a fake HTTP service inside the test process, whose handler scripts
 * the answers. A test builds a Fixture around its handler, makes calls through the transport, then
 * compares the returned text, the failure message or the requests the service recorded. Request
 * ids start at 1 on a new transport, and the scripted answers rely on that. Handlers run on the
 * service's side while the test thread waits, so state they share is atomic or guarded by a mutex.
 */
#include "mcp/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/json.h"
#include "testing/http_peer.h"
#include "testing/lock_util.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::FakeService;

// The helper's answers in these tests: "ping" is answered, the rest refused.
rpcResponse answerServer(std::string_view method) {
  // The first field is the result and the second the error object, with the unused one left empty;
  // the reply test below sees them again as "result":{} and "error":{...}.
  if (method == "ping") return {"{}", ""};
  return {"",
          "{\"code\":-32601,\"message\":\"Lumivar does not support " + std::string(method) + "\"}"};
}

// Gives the value as JSON text, so handlers compare with quotes included. The empty string for a
// missing key is how they tell messages apart: no "id" means a notification, no "method" a reply.
std::string member(const std::string& body, std::string_view key) {
  const std::optional<json::Value> v = json::tryParse(body);
  const json::Value* m = v ? v->find(key) : nullptr;
  return m ? json::marshal(*m) : "";
}

struct Fixture {
  explicit Fixture(FakeService::Handler handler, std::map<std::string, std::string> headers = {})
      : peer(std::move(handler)),
        transport(
            openHttpTransport(client, peer.origin() + "mcp", std::move(headers), answerServer)) {}
  // Order matters: the transport's initializer uses peer and client, so both must be built before
  // it. Destruction runs the other way, so the transport is gone before the service it talks to.
  FakeService peer;
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  std::unique_ptr<mcpTransport> transport;
};

TEST(HttpTransport, SessionAndProtocolAreCarriedAfterTheHandshake) {
  Fixture f(
      [](const httplib::Request& req, httplib::Response& res) {
        if (member(req.body, "method") == "\"initialize\"") {
          res.set_header("Mcp-Session-Id", "s-1");
          res.set_content(
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}",
              "application/json");
        } else if (member(req.body, "id").empty()) {
          res.status = 202;
        } else {
          // The request's own id is sent back because this branch serves the second call, whose id
          // is 2.
          res.set_content("{\"jsonrpc\":\"2.0\",\"id\":" + member(req.body, "id") +
                              ",\"result\":{\"tools\":[]}}",
                          "application/json; charset=utf-8");
        }
      },
      {{"Authorization", "Bearer t"}, {"accept", "text/html"}, {"X-Extra", "1"}});
  auto init = f.transport->Call(background(), "initialize", "{\"protocolVersion\":\"2025-06-18\"}");
  ASSERT_TRUE(init.ok()) << init.error().message;
  EXPECT_EQ(init->Result, "{\"protocolVersion\":\"2025-06-18\"}");
  ASSERT_TRUE(f.transport->Notify(background(), "notifications/initialized", "").ok());
  // The text "null" counts as no parameters: the body checked below has no "params" member, just
  // as for the empty text given to Notify.
  auto list = f.transport->Call(background(), "tools/list", "null");
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ(list->Result, "{\"tools\":[]}");
  EXPECT_EQ(list->Error, "");

  const std::vector<testutil::Seen> seen = f.peer.seen();
  ASSERT_EQ(seen.size(), 3u);
  // The bodies are compared whole, which pins the member order and the parameters' text. The
  // notification between the two calls takes no id, so they are numbered 1 and 2.
  EXPECT_EQ(
      seen[0].body,
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2025-06-18\"}}");
  EXPECT_EQ(seen[1].body, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}");
  EXPECT_EQ(seen[2].body, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}");
  for (size_t i = 0; i < seen.size(); ++i) {
    // httplib keeps headers in a multimap that ignores the case of names, so a definition's
    // "accept" sent beside the fixed one would make the count 2.
    const httplib::Headers& h = seen[i].headers;
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, "/mcp");
    // The fixed Accept wins over the definition's, whatever its case.
    EXPECT_EQ(h.count("Accept"), 1u);
    EXPECT_EQ(seen[i].contentType, "application/json");
    EXPECT_EQ(seen[i].authorization, "Bearer t");
    EXPECT_EQ(h.find("Accept")->second, "application/json, text/event-stream");
    EXPECT_EQ(h.find("X-Extra")->second, "1");
    // The first request has neither header, since the session id arrives with its answer and no
    // version has been negotiated before that.
    EXPECT_EQ(h.count("Mcp-Session-Id"), i == 0 ? 0u : 1u) << i;
    EXPECT_EQ(h.count("MCP-Protocol-Version"), i == 0 ? 0u : 1u) << i;
    if (i > 0) {
      EXPECT_EQ(h.find("Mcp-Session-Id")->second, "s-1");
      EXPECT_EQ(h.find("MCP-Protocol-Version")->second, "2025-06-18");
    }
  }
  EXPECT_TRUE(f.transport->Alive());
  EXPECT_EQ(f.transport->Stderr(), "");
}

// One request, id 1, answered as scripted.
struct Answer {
  const char* name;
  int status;
  std::string contentType;
  std::string body;
  std::string result;  // expected; empty when an error is expected
  std::string error;   // expected server error, or the transport's failure text
};

TEST(HttpTransport, AnswersTakenFromJSONBatchesAndEventStreams) {
  // 2.50 must come back with its final zero: the result is the answer's own text, not a number
  // parsed and printed again.
  const std::string ok = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":[1,2.50]}}";
  const std::string sse = "text/event-stream";
  // The id has to be the number written as 1, so 1.0 and "1" do not match. One bad batch member
  // fails the call even when the right answer follows it. Error bodies are put on one line and
  // cut: 5000 letters become 199 and an ellipsis. The deep cases hold 10001 arrays inside an
  // object, past the 10000 levels named in the failure; with id 2 such an event is passed over and
  // the next one answers the call.
  const std::vector<Answer> cases = {
      {"JSON", 200, "application/json", "\n " + ok + "\n", "{\"a\":[1,2.50]}", ""},
      {"server error passes", 200, "application/json",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"bad\"}}", "",
       "{\"code\":-32602,\"message\":\"bad\"}"},
      {"batch", 200, "application/json",
       "[{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}," + ok + "]",
       "{\"a\":[1,2.50]}", ""},
      {"batch with a member that is no message", 200, "application/json", "[7," + ok + "]", "",
       "MCP 服务器的回复不是 JSON"},
      {"batch with a method that is no text", 200, "application/json",
       "[{\"jsonrpc\":\"2.0\",\"method\":5}," + ok + "]", "", "MCP 服务器的回复不是 JSON"},
      {"batch without it", 200, "application/json", "[{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":1}]",
       "", "MCP 服务器的回复里没有这个请求"},
      {"id 1.0 is not 1", 200, "application/json", "{\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":{}}",
       "", "MCP 服务器的回复里没有这个请求"},
      {"quoted id", 200, "application/json", "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}", "",
       "MCP 服务器的回复里没有这个请求"},
      {"not JSON", 200, "application/json", "<html>", "", "MCP 服务器的回复不是 JSON"},
      {"empty body", 200, "application/json", "", "", "MCP 服务器的回复不是 JSON"},
      {"broken batch", 200, "application/json", "[{\"id\":1", "", "MCP 服务器的回复不是 JSON"},
      {"202 to a request", 202, "", "", "", "MCP 服务器没有返回回复"},
      {"HTTP error", 500, "text/plain", "boom\nat line 3", "", "HTTP 500 boom at line 3"},
      {"404 without a session", 404, "text/plain", "no such endpoint", "",
       "HTTP 404 no such endpoint"},
      {"long error body", 503, "text/plain", std::string(5000, 'z'), "",
       "HTTP 503 " + std::string(199, 'z') + "…"},
      {"event stream", 200, sse + "; charset=utf-8",
       ": hello\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}"
       "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":0}\n\ndata: " +
           ok + "\n\n",
       "{\"a\":[1,2.50]}", ""},
      {"event split over data lines", 200, sse,
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\ndata: \"result\":{}}\n\n", "{}", ""},
      {"last event without blank line", 200, sse, "data: " + ok, "{\"a\":[1,2.50]}", ""},
      {"stream ends without it", 200, sse,
       "data: {\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":{}}\n\n", "",
       "MCP 服务器的事件流结束了，但没有回复"},
      {"empty stream", 200, sse, "", "", "MCP 服务器的事件流结束了，但没有回复"},
      // Bad bytes are repaired; an answer nested too deep for the reader
      // fails its request as soon as it arrives.
      {"JSON with a bad byte", 200, "application/json",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"h\xFFi\"}", "\"h\xEF\xBF\xBDi\"", ""},
      {"event with a bad byte", 200, sse, "data: {\"id\":1,\"result\":[\"\xC3\"]}\n\n",
       "[\"\xEF\xBF\xBD\"]", ""},
      {"event nested too deep", 200, sse,
       "data: {\"result\":" + std::string(10001, '[') + std::string(10001, ']') +
           ",\"id\":1}\n\ndata: " + ok + "\n\n",
       "", "MCP 服务器的回复嵌套超过 10000 层"},
      {"someone else's answer nested too deep", 200, sse,
       "data: {\"result\":" + std::string(10001, '[') + std::string(10001, ']') +
           ",\"id\":2}\n\ndata: " + ok + "\n\n",
       "{\"a\":[1,2.50]}", ""},
  };
  for (const Answer& c : cases) {
    // A new transport for each case keeps the request's id at 1, as the scripted bodies expect.
    Fixture f([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.body.empty() || !c.contentType.empty()) res.set_content(c.body, c.contentType);
    });
    auto out = f.transport->Call(background(), "tools/call", "{\"name\":\"echo\"}");
    if (!c.result.empty() || (c.error.starts_with("{"))) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
      EXPECT_EQ(out->Result, c.result) << c.name;
      EXPECT_EQ(out->Error, c.error) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().message, c.error) << c.name;
      EXPECT_FALSE(out.error().sessionExpired) << c.name;
    }
  }
}

TEST(HttpTransport, RequestsInsideTheStreamAreAnsweredBySeparatePosts) {
  // Declared before the fixture, so both outlive the service whose handler writes to them.
  std::mutex mu;
  std::vector<std::string> replies;
  Fixture f([&](const httplib::Request& req, httplib::Response& res) {
    if (member(req.body, "method").empty()) {
      std::lock_guard<std::mutex> g(mu);
      replies.push_back(req.body);
      res.status = 202;
      return;
    }
    // The two requests come before the answer, so the transport has met them by the time Call
    // returns. Their ids must return in the form they had, "p-1" quoted and 9 bare. The message
    // with a null id counts as a notification, and no reply to it is expected.
    res.set_content(
        "data: {\"jsonrpc\":\"2.0\",\"id\":\"p-1\",\"method\":\"ping\"}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"sampling/createMessage\","
        "\"params\":{\"messages\":[]}}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"notifications/message\"}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"done\":true}}\n\n",
        "text/event-stream");
  });
  auto out = f.transport->Call(background(), "tools/call", "{}");
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->Result, "{\"done\":true}");
  // The replies go out on their own; wait for both.
  testutil::eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return replies.size() >= 2;
  });
  std::lock_guard<std::mutex> g(mu);
  // Two senders may post the replies in either order. Sorting settles it: the texts first differ
  // after "id":, where the quote of "p-1" sorts before the digit 9.
  std::sort(replies.begin(), replies.end());
  EXPECT_THAT(replies,
              ElementsAre("{\"jsonrpc\":\"2.0\",\"id\":\"p-1\",\"result\":{}}",
                          "{\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{\"code\":-32601,\"message\":"
                          "\"Lumivar does not support sampling/createMessage\"}}"));
}

TEST(HttpTransport, AnEventSplitAcrossReadsIsPutTogether) {
  // The cuts fall inside the field name "data", inside the key "split", and between the CR and LF
  // of one line end.
  const std::vector<std::string> pieces = {"da", "ta: {\"jsonrpc\":\"2.0\",",
                                           "\"id\":1,\"result\":{\"sp", "lit\":true}}\r", "\n\r\n"};
  Fixture f([&pieces](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream", [&pieces, next = size_t{0}](size_t, httplib::DataSink& sink) mutable {
          // The counter lives in the lambda and moves on by one piece per call; done() ends the
          // chunked body once the pieces are used up.
          if (next == pieces.size()) {
            sink.done();
            return true;
          }
          // Each piece its own read on the helper's side.
          std::this_thread::sleep_for(20ms);
          const std::string& p = pieces[next++];
          return sink.write(p.data(), p.size());
        });
  });
  auto out = f.transport->Call(background(), "tools/call", "{}");
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->Result, "{\"split\":true}");
}

TEST(HttpTransport, ExpiredSessionIsReportedOnlyWhenOneWasCarried) {
  // Atomic because the handler reads it on the service's side while the test thread sets it.
  std::atomic<bool> expired{false};
  Fixture f([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "s-9");
    if (expired) {
      res.status = 404;
      res.set_content("{\"error\":\"session not found\"}", "application/json");
      return;
    }
    res.set_content("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", "application/json");
  });
  // This call goes out without a session and learns s-9 from the answer's header. The requests in
  // the loop carry it, which is what turns their 404 into an expired session; the table above has
  // the 404 without one.
  ASSERT_TRUE(f.transport->Call(background(), "initialize", "{}").ok());
  expired = true;
  for (bool notify : {false, true}) {
    TransportError e;
    if (notify) {
      auto out = f.transport->Notify(background(), "notifications/progress", "{}");
      ASSERT_FALSE(out.ok());
      e = out.error();
    } else {
      auto out = f.transport->Call(background(), "tools/list", "");
      ASSERT_FALSE(out.ok());
      e = out.error();
    }
    // The fixed text replaces the usual "HTTP 404" message, so the body of the 404 does not show
    // in it.
    EXPECT_EQ(e.message, kSessionExpiredText);
    EXPECT_TRUE(e.sessionExpired);
  }
}

TEST(HttpTransport, NotificationsLeaveTheAnswerUnread) {
  Fixture f([](const httplib::Request& req, httplib::Response& res) {
    if (member(req.body, "method") == "\"notifications/a\"") {
      res.status = 202;
    } else {
      // A stream the helper never reads to its end.
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        // The pause keeps the endless stream from spinning. Passing on the result of write lets
        // the provider stop once the connection is gone.
        std::this_thread::sleep_for(10ms);
        return sink.write(": tick\n", 7);
      });
    }
  });
  // The stream never ends: a notification that read its answer would wait
  // until the guard ends the test.
  testutil::HangGuard guard("a notification still reading its answer");
  EXPECT_TRUE(f.transport->Notify(background(), "notifications/a", "").ok());
  EXPECT_TRUE(f.transport->Notify(background(), "notifications/b", "{\"x\":1}").ok());
}

}  // namespace
}  // namespace lumivar
