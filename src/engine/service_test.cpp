#include "engine/service.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "testing/env.h"
#include "testing/http_server.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Seen {
  std::string path;
  std::string body;
  std::string contentType;
  std::string authorization;
  bool hasAuthorization = false;
  int remotePort = 0;
};

// An HTTP peer on 127.0.0.1 that records every request and answers through a
// handler set by the test.
class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FakeService(Handler handler)
      : handler_(std::move(handler)), server_([this](httplib::Server& server) {
          server.set_keep_alive_max_count(100000);
          // Without it the answer's second write waits for the client's delayed ACK.
          server.set_tcp_nodelay(true);
          server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard<std::mutex> g(mu_);
              seen_.push_back({req.path, req.body, req.get_header_value("Content-Type"),
                               req.get_header_value("Authorization"),
                               req.has_header("Authorization"), req.remote_port});
            }
            handler_(req, res);
          });
        }) {}

  std::string origin() const { return server_.origin(); }
  int port() const { return server_.port(); }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  std::set<int> remotePorts() const {
    std::set<int> ports;
    for (const Seen& s : seen()) ports.insert(s.remotePort);
    return ports;
  }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  testutil::LoopbackServer server_;  // last: stopped first, before what it serves goes
};

FakeService::Handler answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

FakeService::Handler echo() {
  return [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  };
}

// A socket that listens and never accepts: connections complete in the
// kernel's backlog and no answer ever comes.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

// A port on which nothing listens.
int closedPort() {
  SilentListener probe;
  std::string origin = probe.origin();
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

const char* kToken = "tok_0123456789abcdefABCDEF";

TEST(ResolveURL, RelativeResolution) {
  struct Case {
    const char* origin;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://svc.example/", "device/take", "https://svc.example/device/take"},
      {"https://svc.example/api/v1/", "device/take", "https://svc.example/api/v1/device/take"},
      {"http://127.0.0.1:8123/", "device/pair", "http://127.0.0.1:8123/device/pair"},
      // Without the trailing "/" the last segment is replaced, as relative resolution does.
      {"https://svc.example/api", "device/take", "https://svc.example/device/take"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveURL(c.origin, c.path), c.want) << c.origin;
}

TEST(ValidToken, LengthAndAlphabet) {
  EXPECT_TRUE(validToken(std::string(20, 'a')));
  EXPECT_TRUE(validToken(std::string(128, 'Z')));
  EXPECT_TRUE(validToken("abcXYZ019_-abcXYZ019_-"));
  EXPECT_FALSE(validToken(std::string(19, 'a')));
  EXPECT_FALSE(validToken(std::string(129, 'a')));
  EXPECT_FALSE(validToken(""));
  for (const char* bad : {"abcdefghijklmnopqrs ", "abcdefghijklmnopqrs.", "abcdefghijklmnopqrs\n",
                          "abcdefghijklmnopqrsé"}) {
    EXPECT_FALSE(validToken(bad)) << bad;
  }
}

TEST(ServicePost, StatusMapping) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    PostError error;
    std::string text;  // exact, or a substring for decoder failures
  } cases[] = {
      {"200 empty body", 200, "", PostError::none, ""},
      {"200 white space", 200, " \r\n\t ", PostError::none, ""},
      {"204", 204, "", PostError::none, ""},
      {"200 array", 200, "[1,2]", PostError::other, "json: cannot unmarshal array"},
      {"200 string", 200, "\"job\"", PostError::other, "json: cannot unmarshal string"},
      {"200 not json", 200, "<html>", PostError::other, "json: "},
      {"200 cut off", 200, "{\"job\":", PostError::other, "json: "},
      {"401", 401, "{}", PostError::authLost, "auth lost"},
      {"409", 409, "{}", PostError::jobGone, "job gone"},
      {"413", 413, "", PostError::tooLarge, kTooLargeMessage},
      {"500", 500, "{\"ok\":true}", PostError::other, "HTTP 500"},
      {"404", 404, "", PostError::other, "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(answer(c.status, c.body));
    Service svc(fake.origin(), kToken, newHTTPClient());
    PostResult r = svc.post(background(), "device/take", json::Value::object());
    EXPECT_EQ(r.error, c.error) << r.text;
    if (c.error == PostError::other) {
      EXPECT_THAT(r.text, HasSubstr(c.text));
    } else {
      EXPECT_EQ(r.text, c.text);
    }
    if (r.ok()) {
      EXPECT_EQ(r.answer, json::Value::object());
    }
  }
}

TEST(ServicePost, RedirectIsNotFollowed) {
  std::atomic<int> elsewhere{0};
  FakeService fake([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/elsewhere") {
      ++elsewhere;
      res.set_content("{}", "application/json");
      return;
    }
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  Service svc(fake.origin(), kToken, newHTTPClient());
  PostResult r = svc.post(background(), "device/heartbeat", json::Value::object());
  EXPECT_EQ(r.error, PostError::other);
  EXPECT_EQ(r.text, "HTTP 302");
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(ServicePost, SendsMarshalledBodyAndHeaders) {
  FakeService fake(answer(200, R"({"jobs":["b","a"],"n":1e400,"id":12345678901234567890123})"));
  Service svc(fake.origin(), kToken, newHTTPClient());
  json::Value body = json::Value::object();
  body.set("zeta", "<a & b>");
  body.set("alpha", json::Value::record({{"y", 1}, {"x", true}}));
  body.set("big", json::Number{"1e400"});
  PostResult r = svc.post(background(), "device/heartbeat", body);
  ASSERT_TRUE(r.ok()) << r.text;

  std::vector<Seen> seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/device/heartbeat");
  EXPECT_EQ(seen[0].body, R"({"alpha":{"y":1,"x":true},"big":1e400,"zeta":"<a & b>"})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);

  // Numbers stay exact text in the answer.
  ASSERT_NE(r.answer.find("n"), nullptr);
  ASSERT_TRUE(r.answer.find("n")->asNumber());
  EXPECT_EQ(r.answer.find("n")->asNumber()->text, "1e400");
  EXPECT_EQ(r.answer.find("id")->asNumber()->text, "12345678901234567890123");
  EXPECT_EQ(json::marshal(*r.answer.find("jobs")), R"(["b","a"])");
}

TEST(ServicePost, AnswerOverTheLimitFails) {
  // White space only: a decoder fed the first 64 MiB would call it an empty
  // object, so only the truncation check can reject it.
  FakeService fake(answer(200, std::string(kMaxAnswerBytes + (1u << 20), ' ') + "{}"));
  Service svc(fake.origin(), kToken, newHTTPClient());
  PostResult r = svc.post(background(), "device/take", json::Value::object());
  EXPECT_EQ(r.error, PostError::other);
  EXPECT_THAT(r.text, HasSubstr("exceeds the limit of 67108864 bytes"));
}

TEST(ServicePost, NoAnswerGivesTheClientText) {
  Service svc("http://127.0.0.1:" + std::to_string(closedPort()) + "/", kToken, newHTTPClient());
  PostResult r = svc.post(background(), "device/take", json::Value::object());
  EXPECT_EQ(r.error, PostError::other);
  EXPECT_THAT(r.text, StartsWith("Post \"http://127.0.0.1:"));
  EXPECT_THAT(r.text, HasSubstr("/device/take\": "));
}

TEST(HttpClient, BodyCapBoundary) {
  FakeService fake(answer(200, "abcdef"));
  HttpClient client;
  for (size_t cap : {size_t{6}, size_t{5}, size_t{0}}) {
    HttpClient::Outcome out = client.post(background(), fake.origin() + "x", "{}", {}, cap);
    ASSERT_TRUE(out.answer) << out.failure;
    EXPECT_EQ(out.answer->status, 200);
    EXPECT_EQ(out.answer->body, std::string("abcdef").substr(0, cap));
    EXPECT_EQ(out.answer->truncated, cap < 6) << cap;
  }
}

TEST(HttpClient, CancellationAbortsAtOnceAndTheClientStaysUsable) {
  // Declared before the client, so the client closes its kept connection first.
  FakeService fake(answer(200, "{\"ok\":true}"));
  SilentListener silent;
  HttpClient client;

  ContextPtr ended = withCancel(background());
  ended->cancel();
  HttpClient::Outcome early = client.post(ended, silent.origin() + "device/take", "{}", {}, 100);
  EXPECT_FALSE(early.answer);
  EXPECT_THAT(early.failure, HasSubstr(kContextCanceled));

  ContextPtr ctx = withCancel(background());
  std::atomic<Clock::rep> cancelledAt{0};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelledAt = Clock::now().time_since_epoch().count();
    ctx->cancel();
  });
  HttpClient::Outcome out = client.post(ctx, silent.origin() + "device/take", "{}", {}, 100);
  const Clock::time_point returned = Clock::now();
  canceller.join();
  EXPECT_FALSE(out.answer);
  EXPECT_THAT(out.failure, HasSubstr(kContextCanceled));
  const auto lag = std::chrono::duration_cast<std::chrono::microseconds>(
      returned - Clock::time_point(Clock::duration(cancelledAt.load())));
  // A figure to read, not a bound: a cancel that went unnoticed would end in
  // the client's one-minute limit, which the failure text above tells apart.
  std::cout << "cancel-to-return: " << lag.count() << " us\n";

  ContextPtr timed = withTimeout(background(), 150ms);
  HttpClient::Outcome late = client.post(timed, silent.origin() + "device/take", "{}", {}, 100);
  EXPECT_FALSE(late.answer);
  EXPECT_THAT(late.failure, HasSubstr(kDeadlineExceeded));

  // The slots that carried aborted transfers serve the next request.
  HttpClient::Outcome next = client.post(background(), fake.origin() + "x", "{}", {}, 100);
  ASSERT_TRUE(next.answer) << next.failure;
  EXPECT_EQ(next.answer->body, "{\"ok\":true}");
}

TEST(HttpClient, OverallLimitCountsTheBody) {
  HttpClient client(300ms);
  SilentListener silent;
  Clock::time_point start = Clock::now();
  HttpClient::Outcome out = client.post(background(), silent.origin() + "x", "{}", {}, 100);
  EXPECT_FALSE(out.answer);
  EXPECT_THAT(out.failure, HasSubstr("timed out"));
  EXPECT_GE(Clock::now() - start, 250ms);

  // Headers arrive at once; the body trickles in forever.
  std::atomic<bool> stop{false};
  FakeService trickle([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(50ms);
      return !stop && sink.write(" ", 1);
    });
  });
  out = client.post(background(), trickle.origin() + "x", "{}", {}, 1000);
  stop = true;
  EXPECT_FALSE(out.answer);
  EXPECT_THAT(out.failure, HasSubstr("timed out"));
}

TEST(HttpClient, ProxyFromTheEnvironment) {
  // The proxy gets the absolute URL of a port where nothing listens.
  FakeService proxy(answer(200, "{\"via\":\"proxy\"}"));
  const std::string target = "http://127.0.0.1:" + std::to_string(closedPort()) + "/device/take";
  testutil::ScopedEnv noProxy("no_proxy", std::nullopt);
  testutil::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  testutil::ScopedEnv httpProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  HttpClient client;
  HttpClient::Outcome out = client.post(background(), target, "{}", {}, 100);
  ASSERT_TRUE(out.answer) << out.failure;
  EXPECT_EQ(out.answer->body, "{\"via\":\"proxy\"}");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].path, target);
}

TEST(HttpClient, SequentialRequestsShareOneConnection) {
  FakeService fake(echo());
  Service svc(fake.origin(), kToken, newHTTPClient());
  constexpr int kRounds = 300;
  std::vector<Clock::duration> took;
  for (int i = 0; i < kRounds; ++i) {
    json::Value body = json::Value::object();
    body.set("i", i);
    Clock::time_point start = Clock::now();
    PostResult r = svc.post(background(), "device/heartbeat", body);
    took.push_back(Clock::now() - start);
    ASSERT_TRUE(r.ok()) << r.text;
    ASSERT_EQ(r.answer, body);
  }
  EXPECT_EQ(fake.remotePorts().size(), 1u);
  std::nth_element(took.begin(), took.begin() + kRounds / 2, took.end());
  const auto median = std::chrono::duration_cast<std::chrono::microseconds>(took[kRounds / 2]);
  std::cout << "median sequential loopback post: " << median.count() << " us\n";
  ::testing::Test::RecordProperty("median_post_us", static_cast<int>(median.count()));
}

TEST(HttpClient, ConcurrentPostsFromEightThreads) {
  FakeService fake(echo());
  Service svc(fake.origin(), kToken, newHTTPClient());
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          json::Value body = json::Value::object();
          body.set("thread", t);
          body.set("i", i);
          PostResult r = svc.post(background(), "device/result", body);
          if (r.ok() && r.answer == body) {
            ++good;
          } else if (failures[t].empty()) {
            failures[t] = r.text.empty() ? json::marshal(r.answer) : r.text;
          }
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(good.load(), kThreads * kEach);
  // No more connections than requests in flight at once.
  EXPECT_LE(fake.remotePorts().size(), static_cast<size_t>(kThreads));
}

TEST(PairTest, SendsTheCodeWithoutAuthorization) {
  FakeService fake(answer(200, R"({"token":"abcdefghijklmnopqrstu","remembered":true})"));
  PairResult r = Pair(background(), fake.origin(), "code_ABCDEFGHIJKLMNOPQRS");
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.token, "abcdefghijklmnopqrstu");
  EXPECT_TRUE(r.remembered);
  std::vector<Seen> seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/device/pair");
  EXPECT_EQ(seen[0].body,
            R"({"code":"code_ABCDEFGHIJKLMNOPQRS","platform":"macos","systemInfo":true,)"
            R"("remember":true})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_FALSE(seen[0].hasAuthorization);
}

TEST(PairTest, Answers) {
  const std::string token20 = "abcdefghij_-KLMNOPQR";
  const std::string invalid = "Lumivar 返回的连接信息无效。";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string failure;
    bool remembered;
  } cases[] = {
      {"no remembered", 200, R"({"token":")" + token20 + R"("})", "", false},
      {"remembered null", 200, R"({"token":")" + token20 + R"(","remembered":null})", "", false},
      {"remembered false", 201, R"({"token":")" + token20 + R"(","remembered":false})", "", false},
      {"19-char token", 200, R"({"token":"abcdefghij_-KLMNOPQ","remembered":true})", invalid,
       false},
      {"token with a dot", 200, R"({"token":"abcdefghij.-KLMNOPQR"})", invalid, false},
      {"token a number", 200, R"({"token":12345678901234567890123})", invalid, false},
      {"remembered a string", 200, R"({"token":")" + token20 + R"(","remembered":"yes"})", invalid,
       false},
      {"empty body", 200, "", invalid, false},
      {"not json", 200, "<html>", invalid, false},
      {"over 64 KiB", 200,
       R"({"token":")" + token20 + R"(","pad":")" + std::string(70000, 'x') + R"("})", invalid,
       false},
      {"401", 401, "{}", "连接码已失效，请回到 Lumivar 网页重新连接。", false},
      {"503", 503, "", "Lumivar 暂时无法连接（HTTP 503）。", false},
      {"302", 302, "", "Lumivar 暂时无法连接（HTTP 302）。", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(answer(c.status, c.body));
    PairResult r = Pair(background(), fake.origin(), "code_ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(r.failure, c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(r.token, token20);
      EXPECT_EQ(r.remembered, c.remembered);
    } else {
      EXPECT_EQ(r.token, "");
    }
  }
}

TEST(PairTest, UnreachableService) {
  PairResult r = Pair(background(), "http://127.0.0.1:" + std::to_string(closedPort()) + "/",
                      "code_ABCDEFGHIJKLMNOPQRS");
  EXPECT_THAT(r.failure, StartsWith("Lumivar 暂时无法连接（Post \"http://127.0.0.1:"));
  EXPECT_THAT(r.failure, HasSubstr("/device/pair\": "));
  EXPECT_THAT(r.failure, ::testing::EndsWith("）。"));
  EXPECT_EQ(r.token, "");
}

}  // namespace
}  // namespace lumivar
