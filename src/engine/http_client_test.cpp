#include "engine/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "base/errors.h"
#include "testing/env.h"
#include "testing/http_peer.h"
#include "testing/lock_util.h"
#include "testing/scripted_peer.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::answer;
using testutil::closedPort;
using testutil::FakeService;
using testutil::ScopedEnv;
using testutil::SilentListener;

// The cap is a parameter here because the tests use it both to cut a body and to stay out of the
// way.
HttpOutcome post(HttpClient& client, const ContextPtr& ctx, const std::string& url, size_t cap) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = "{}";
  req.maxBody = cap;
  return client.send(ctx, req);
}

TEST(HttpClient, BodyCapBoundary) {
  FakeService fake(answer(200, "abcdef"));
  HttpClient client;
  // The body is 6 bytes. With a cap of 6 it fits exactly and is not marked truncated; with 5 the
  // first five bytes stay and the sixth sets the mark; with 0 nothing is kept, yet the call still
  // returns status 200. Stopping at the cap makes curl report a write error, which send accepts as
  // a response when truncated is set.
  for (size_t cap : {size_t{6}, size_t{5}, size_t{0}}) {
    HttpOutcome out = post(client, background(), fake.origin() + "x", cap);
    ASSERT_TRUE(out.response) << out.failure;
    EXPECT_EQ(out.response->status, 200);
    EXPECT_EQ(out.response->body, std::string("abcdef").substr(0, cap));
    EXPECT_EQ(out.response->truncated, cap < 6) << cap;
  }
}

TEST(HttpClient, CancellationAbortsAtOnceAndTheClientStaysUsable) {
  // Declared before the client, so the client closes its kept connection first.
  FakeService fake(answer(200, "{\"ok\":true}"));
  SilentListener silent;
  HttpClient client;

  ContextPtr ended = withCancel(background());
  ended->cancel();
  HttpOutcome early = post(client, ended, silent.origin() + "device/take", 100);
  EXPECT_FALSE(early.response);
  EXPECT_THAT(early.failure, HasSubstr(kContextCanceled));

  // Cancelled once the listener has the connection, so that the cancel
  // finds the request waiting for its answer.
  const int connected = silent.connections();
  ContextPtr ctx = withCancel(background());
  std::atomic<Clock::rep> cancelledAt{0};
  std::thread canceller([&] {
    testutil::eventually([&] { return silent.connections() > connected; });
    cancelledAt = Clock::now().time_since_epoch().count();
    ctx->cancel();
  });
  HttpOutcome out = post(client, ctx, silent.origin() + "device/take", 100);
  const Clock::time_point returned = Clock::now();
  canceller.join();
  EXPECT_FALSE(out.response);
  EXPECT_THAT(out.failure, HasSubstr(kContextCanceled));
  const auto lag = std::chrono::duration_cast<std::chrono::microseconds>(
      returned - Clock::time_point(Clock::duration(cancelledAt.load())));
  // A figure to read, not a bound: a cancel that went unnoticed would end in
  // the client's one-minute limit, which the failure text above tells apart.
  std::cout << "cancel-to-return: " << lag.count() << " us\n";

  ContextPtr timed = withTimeout(background(), 150ms);
  HttpOutcome late = post(client, timed, silent.origin() + "device/take", 100);
  EXPECT_FALSE(late.response);
  EXPECT_THAT(late.failure, HasSubstr(kDeadlineExceeded));

  // The slots that carried aborted transfers serve the next request.
  HttpOutcome next = post(client, background(), fake.origin() + "x", 100);
  ASSERT_TRUE(next.response) << next.failure;
  EXPECT_EQ(next.response->body, "{\"ok\":true}");
}

TEST(HttpClient, OverallLimitCountsTheBody) {
  // This limit becomes curl's total time-out, so the reason comes from curl and reads "timed out"
  // while the context stays alive.
  HttpClient client({.limit = 300ms});
  SilentListener silent;
  Clock::time_point start = Clock::now();
  HttpOutcome out = post(client, background(), silent.origin() + "x", 100);
  EXPECT_FALSE(out.response);
  EXPECT_THAT(out.failure, HasSubstr("timed out"));
  // The bound sits 50 ms under the limit, so coarse timers do not fail the test, while a call that
  // gives up at once still does.
  EXPECT_GE(Clock::now() - start, 250ms);

  // Headers arrive at once; the body trickles in forever.
  std::atomic<bool> stop{false};
  FakeService trickle([&](const httplib::Request&, httplib::Response& res) {
    // One byte every 50 ms gives about six bytes in 300 ms, far below the cap of 1000. Only a
    // limit on the whole transfer can end this call; one that restarted with each byte would not.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(50ms);
      return !stop && sink.write(" ", 1);
    });
  });
  out = post(client, background(), trickle.origin() + "x", 1000);
  // Makes the provider return false, so the handler finishes and the server can shut down.
  stop = true;
  EXPECT_FALSE(out.response);
  EXPECT_THAT(out.failure, HasSubstr("timed out"));
}

TEST(HttpClient, ProxyFromTheEnvironment) {
  // The proxy gets the absolute URL of a host that does not resolve.
  FakeService proxy(answer(200, "{\"via\":\"proxy\"}"));
  // Names under .invalid are reserved and never resolve, so an answer can only have come through
  // the proxy.
  const std::string target = "http://service.invalid:8080/device/take";
  // An exclusion list inherited from the environment could make libcurl bypass the proxy, so both
  // spellings are cleared.
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  ScopedEnv httpProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  HttpClient client;
  HttpOutcome out = post(client, background(), target, 100);
  ASSERT_TRUE(out.response) << out.failure;
  EXPECT_EQ(out.response->body, "{\"via\":\"proxy\"}");
  // Exactly one request: the POST was neither repeated nor sent around the proxy.
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].path, target);
}

TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
  FakeService proxy(answer(200, "{\"via\":\"proxy\"}"));
  FakeService service(answer(200, "{\"via\":\"direct\"}"));
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string port = std::to_string(service.port());
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  // These are variables libcurl would honour for an http URL. Uppercase HTTP_PROXY is absent
  // because libcurl ignores it.
  for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    ScopedEnv set(variable, proxyURL);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(std::string(variable) + " " + host);
      // A new client for each case starts with no pooled connection and no remembered loopback
      // answer, so one case cannot pass on the strength of another.
      HttpClient client;
      HttpOutcome out =
          post(client, background(), "http://" + host + ":" + port + "/device/pair", 100);
      ASSERT_TRUE(out.response) << out.failure;
      EXPECT_EQ(out.response->body, "{\"via\":\"direct\"}");
    }
  }
  // Checked after all six combinations of variable and host.
  EXPECT_TRUE(proxy.seen().empty());
}

TEST(HttpClient, MethodsHeadersBothWays) {
  FakeService fake([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/moved") {
      res.status = 302;
      res.set_header("Location", "/final");
      res.set_header("X-Hop", "redirect");
      return;
    }
    // The same name is added twice on purpose: the client has to keep both values as separate
    // entries instead of joining or replacing them.
    res.headers.emplace("Link", "<a>");
    res.headers.emplace("Link", "<b>");
    res.set_header("Mcp-Session-Id", "s-1");
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  HttpClient client;
  // The rows take different branches in setMethodAndBody. GET and POST have their own curl
  // options, DELETE is a custom method that returns early because its body is empty, and PUT is a
  // custom method with a body. The server echoes method and body, so want shows what arrived.
  struct Case {
    const char* method;
    const char* body;
    const char* want;
  } cases[] = {
      {"GET", "", "GET "},
      {"DELETE", "", "DELETE "},
      {"POST", "{\"a\":1}", "POST {\"a\":1}"},
      {"PUT", "text", "PUT text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest req;
    req.method = c.method;
    req.url = fake.origin() + "x";
    req.headers = {{"Accept", "application/json, text/event-stream"}, {"X-Call", c.method}};
    req.body = c.body;
    HttpOutcome out = client.send(background(), req);
    ASSERT_TRUE(out.response) << out.failure;
    const HttpResponse& r = *out.response;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    // header() returns null for a missing name, so this has to stop the test before the
    // dereferences that follow.
    ASSERT_NE(r.header("mcp-session-id"), nullptr);
    EXPECT_EQ(*r.header("MCP-SESSION-ID"), "s-1");
    EXPECT_THAT(*r.header("content-type"), ::testing::StartsWith("text/plain"));
    // A prefix of a present name must not match; header() compares lengths before characters.
    EXPECT_EQ(r.header("Mcp-Session"), nullptr);
    std::vector<std::string> links;
    for (const auto& [name, value] : r.headers) {
      if (name == "Link") links.push_back(value);
    }
    EXPECT_EQ(links, (std::vector<std::string>{"<a>", "<b>"}));
    const testutil::Seen seen = fake.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.headers.find("Accept")->second, "application/json, text/event-stream");
    // A count of one also shows that nothing was carried over from the previous call, since the
    // pooled easy handle is reset each time.
    ASSERT_EQ(seen.headers.count("X-Call"), 1u);
    EXPECT_EQ(seen.headers.find("X-Call")->second, c.method);
  }

  // Redirects: handed back unchanged by default, followed when asked, and
  // then only the final response's headers are kept.
  HttpRequest get;
  get.url = fake.origin() + "moved";
  HttpOutcome kept = client.send(background(), get);
  ASSERT_TRUE(kept.response) << kept.failure;
  EXPECT_EQ(kept.response->status, 302);
  EXPECT_EQ(*kept.response->header("location"), "/final");
  // The request stays a GET across the 302, and /final echoes it with an empty body, hence "GET "
  // below.
  HttpClient following({.followRedirects = true});
  HttpOutcome followed = following.send(background(), get);
  ASSERT_TRUE(followed.response) << followed.failure;
  EXPECT_EQ(followed.response->status, 200);
  EXPECT_EQ(followed.response->body, "GET ");
  // X-Hop was set only on the 302. onHeaderLine clears the collected headers at each new status
  // line, so it must be gone.
  EXPECT_EQ(followed.response->header("X-Hop"), nullptr);
  EXPECT_EQ(fake.seen().back().path, "/final");
}

// Answers with numbered lines, one piece every 20 ms, until the client goes.
FakeService::Handler endlessStream() {
  // A provider is made for each request and owns its counter, so every stream starts again at
  // "data: 0" without a delay. The cases below rely on that when they compare exact text.
  return [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream", [n = 0](size_t, httplib::DataSink& sink) mutable {
          if (n > 0) std::this_thread::sleep_for(20ms);
          const std::string line = "data: " + std::to_string(n++) + "\n";
          return sink.write(line.data(), line.size());
        });
  };
}

TEST(HttpClient, StreamedBodyComesInPiecesAndCanBeStopped) {
  FakeService fake(endlessStream());
  HttpClient client;
  HttpRequest req;
  req.url = fake.origin() + "events";
  std::vector<std::string> pieces;
  std::string typeAtFirstPiece;
  req.onBody = [&](const HttpResponse& head, std::string_view piece) {
    // Copied during the first call to show that the headers are complete before any of the body is
    // handed over.
    if (pieces.empty() && head.header("Content-Type"))
      typeAtFirstPiece = *head.header("Content-Type");
    pieces.emplace_back(piece);
    // Returns true for the first two pieces and false for the third. The third is already stored
    // by then, so three lines are expected, not two.
    return pieces.size() < 3;
  };
  HttpOutcome out = client.send(background(), req);
  ASSERT_TRUE(out.response) << out.failure;
  EXPECT_TRUE(out.response->stopped);
  EXPECT_FALSE(out.response->truncated);
  EXPECT_EQ(out.response->status, 200);
  // With onBody set, nothing is collected in the response body.
  EXPECT_EQ(out.response->body, "");
  EXPECT_EQ(typeAtFirstPiece, "text/event-stream");
  EXPECT_EQ(pieces, (std::vector<std::string>{"data: 0\n", "data: 1\n", "data: 2\n"}));

  // An exception from the callback stops the transfer and comes out of send.
  req.onBody = [](const HttpResponse&, std::string_view) -> bool { throw Cancelled(); };
  // onBodyPiece catches the exception so that it does not unwind through curl's C code, and send
  // rethrows it after the slot is back in the pool. The same client is used again below.
  EXPECT_THROW(client.send(background(), req), Cancelled);

  // The cap applies to streamed bodies too: exactly maxBody bytes arrive.
  std::string received;
  // Each line is 8 bytes, so two lines use 16 and leave room for 4. The third piece is cut to
  // "data", and the 4 bytes left over mark the response truncated.
  req.maxBody = 20;
  req.onBody = [&](const HttpResponse&, std::string_view piece) {
    received += piece;
    // Always asks for more, so only the cap can end this endless stream.
    return true;
  };
  out = client.send(background(), req);
  ASSERT_TRUE(out.response) << out.failure;
  EXPECT_TRUE(out.response->truncated);
  EXPECT_FALSE(out.response->stopped);
  EXPECT_EQ(received, std::string("data: 0\ndata: 1\ndata: 2\n").substr(0, 20));
}

TEST(HttpClient, PerCallLimitOverridesTheClients) {
  SilentListener silent;
  HttpClient client;  // 60 s
  HttpRequest req;
  req.url = silent.origin() + "x";
  req.limit = 200ms;
  const Clock::time_point start = Clock::now();
  HttpOutcome out = client.send(background(), req);
  EXPECT_FALSE(out.response);
  // The prefix is built by methodTitle, which turns "GET" into "Get".
  EXPECT_THAT(out.failure, ::testing::StartsWith("Get \"" + req.url + "\": "));
  EXPECT_THAT(out.failure, HasSubstr("timed out"));
  EXPECT_GE(Clock::now() - start, 150ms);

  // A client without a limit leaves the call to its own limit or its context.
  HttpClient unlimited({.limit = Duration::zero()});
  // Without a limit of its own the call falls back to the client's zero, which curl takes as no
  // time-out. Only the 200 ms context can then end it.
  req.limit.reset();
  req.method = "DELETE";
  HttpOutcome cancelled = unlimited.send(withTimeout(background(), 200ms), req);
  EXPECT_FALSE(cancelled.response);
  // Compared whole, because the reason comes from the context and has no curl wording that could
  // vary.
  EXPECT_EQ(cancelled.failure, "Delete \"" + req.url + "\": " + kDeadlineExceeded);
}

TEST(HttpClient, CancellingAStreamEndsItAtOnce) {
  // One piece, then the stream stays open without a byte more.
  Signal serverMayEnd;
  FakeService fake([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [&, sent = false](size_t, httplib::DataSink& sink) mutable {
                                       if (!sent) {
                                         sent = true;
                                         return sink.write("data: 0\n", 8);
                                       }
                                       // Holds the response open with no traffic, so the client is
                                       // waiting in curl_multi_poll when the cancel comes and has
                                       // to be woken by the context's callback.
                                       serverMayEnd.wait(background());
                                       return false;
                                     });
  });
  HttpClient client;
  ContextPtr ctx = withCancel(background());
  // A plain variable is enough here: the canceller writes it, and this thread reads it only after
  // join().
  Clock::time_point cancelledAt{};
  std::thread canceller;
  HttpRequest req;
  req.url = fake.origin() + "events";
  req.onBody = [&](const HttpResponse&, std::string_view) {
    // onBody runs on the thread that called send, so the cancel needs a thread of its own; the 50
    // ms let send go back to waiting first. The server writes a single piece, so the thread is
    // started once. Assigning over a running one would terminate the process.
    canceller = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      cancelledAt = Clock::now();
      ctx->cancel();
    });
    return true;
  };
  HttpOutcome out = client.send(ctx, req);
  const Clock::time_point returned = Clock::now();
  canceller.join();
  // Releases the handler that is still waiting, so the server can be torn down at the end of the
  // test.
  serverMayEnd.fire();
  EXPECT_FALSE(out.response);
  EXPECT_EQ(out.failure, "Get \"" + req.url + "\": " + kContextCanceled);
  std::cout << "stream cancel-to-return: "
            << std::chrono::duration_cast<std::chrono::microseconds>(returned - cancelledAt).count()
            << " us\n";
}

// Each caller passes a distinct body, which lets the peer's record show which requests arrived and
// how often.
HttpOutcome postBody(HttpClient& client, const std::string& url, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  return client.send(background(), req);
}

// libcurl on its own sends a request again on a new connection when a
// kept-alive one closes before any answer; a take or a result would then
// arrive twice.
TEST(HttpClient, NeverSendsAgainARequestTheServiceMayHaveRead) {
  using Step = testutil::ScriptedPeer::Step;
  struct Case {
    const char* name;
    Step drop;
    // "1" is in both lists because the first request is answered. "2" appears once when the peer
    // reads it before dropping and not at all when it drops unread; a resend would add another
    // "2".
    std::vector<std::string> read;  // bodies the service read
  } cases[] = {
      {"reads and drops", Step::readAndDrop, {"1", "2"}},
      {"drops unread", Step::dropUnread, {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first step answers and keeps the connection, so the second request goes out on a reused
    // one. That is the case in which libcurl would send again by itself.
    testutil::ScriptedPeer peer({Step::answer, c.drop});
    HttpClient client;
    HttpOutcome first = postBody(client, peer.origin() + "device/take", "1");
    ASSERT_TRUE(first.response) << first.failure;
    HttpOutcome second = postBody(client, peer.origin() + "device/result", "2");
    EXPECT_FALSE(second.response);
    EXPECT_THAT(second.failure, HasSubstr("device/result\": "));
    // The text comes from onBeforeRequest refusing the second sending: one request had gone out,
    // no status line had come, and POST is not repeatable. Both ways of dropping end the same,
    // because the client cannot tell whether the request was read.
    EXPECT_THAT(second.failure, HasSubstr("not sent again"));
    EXPECT_EQ(peer.bodies(), c.read);
    // The next call opens a fresh connection.
    HttpOutcome third = postBody(client, peer.origin() + "device/take", "3");
    ASSERT_TRUE(third.response) << third.failure;
    EXPECT_EQ(peer.bodies().back(), "3");
  }
}

TEST(HttpClient, AConnectionClosedWhileIdleIsReplaced) {
  using Step = testutil::ScriptedPeer::Step;
  testutil::ScriptedPeer peer({Step::answerAndClose});
  HttpClient client;
  HttpOutcome first = postBody(client, peer.origin() + "device/take", "1");
  ASSERT_TRUE(first.response) << first.failure;
  // Waits until the peer has closed. Otherwise the second request could go out on the dying
  // connection and fail as one that must not be sent again.
  testutil::eventually([&] { return peer.closed() == 1; });
  HttpOutcome second = postBody(client, peer.origin() + "device/take", "2");
  ASSERT_TRUE(second.response) << second.failure;
  // Unlike the drops above, this close is noticed before anything is sent, so the second request
  // goes out once, on a new connection, and succeeds.
  EXPECT_EQ(peer.bodies(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(peer.connections(), 2);
}

}  // namespace
}  // namespace lumivar
