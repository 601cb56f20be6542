#include "local-service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "testing/service_util.h"

namespace lumivar {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using testing::member;
using testing::post;

// Long enough to measure as a lower bound, short enough that a take finding no job costs a test
// little time.
constexpr auto kHold = milliseconds(400);

// Each test gets a fresh service, so generated ids start at job-1 and the request log starts
// empty. The service's destructor stops it at the end of the test.
class LocalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service.start(); }
  // Reads the token at each call and so follows a new pairing. Tests that need an outdated or
  // missing token call post directly.
  Answer device(const std::string& endpoint, const std::string& body) {
    return post(service.port(), "/device/" + endpoint, body, service.token());
  }
  static milliseconds since(Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
  }

  // The port stays 0, so tests running side by side do not compete for one.
  LocalService service{LocalServiceOptions{.code = "right-code-0123456789", .takeHold = kHold}};
};

// regex_match must cover the whole string, and the + rejects an empty one.
bool validToken(const std::string& s) { return std::regex_match(s, std::regex("[A-Za-z0-9_-]+")); }

TEST_F(LocalServiceTest, PairsOnlyWithTheRightCode) {
  Answer ok = post(
      service.port(), "/device/pair",
      R"({"code":"right-code-0123456789","platform":"macos","systemInfo":true,"remember":true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // member gives the JSON text of a value, so a string is compared together with its quotes.
  EXPECT_EQ(member(ok, "token"), "\"" + service.token() + "\"");
  EXPECT_EQ(service.token().size(), 32u);
  EXPECT_TRUE(validToken(service.token()));
  EXPECT_EQ(member(ok, "remembered"), "true");

  service.setRemembered(false);
  // The code alone is enough to pair; the other members of the first request are optional.
  EXPECT_EQ(member(post(service.port(), "/device/pair", R"({"code":"right-code-0123456789"})"),
                   "remembered"),
            "false");

  // A wrong code, a code that is not a string and a missing code are all refused alike, while the
  // body below that is not JSON gets 400.
  for (const char* body : {R"({"code":"wrong"})", R"({"code":7})", "{}"})
    EXPECT_EQ(post(service.port(), "/device/pair", body).status, 401) << body;
  EXPECT_EQ(post(service.port(), "/device/pair", "not json").status, 400);
  // Two successful pairings, three refused codes and one unreadable body make 6: refused requests
  // are logged as well.
  EXPECT_EQ(service.received("device/pair").size(), 6u);
}

// Each browser code pairs once; the fixed code keeps working beside them.
TEST_F(LocalServiceTest, BrowserCodesPairOnceEach) {
  const std::string a = service.browserCode(), b = service.browserCode();
  EXPECT_NE(a, b);
  for (const std::string& c : {a, b}) {
    EXPECT_EQ(c.size(), 24u);
    EXPECT_TRUE(validToken(c)) << c;
  }
  auto pair = [&](const std::string& code) {
    return post(service.port(), "/device/pair", R"({"code":")" + code + R"("})").status;
  };
  EXPECT_EQ(pair(b), 200);
  EXPECT_EQ(pair(b), 401) << "a browser code is single-use";
  EXPECT_EQ(pair(a), 200) << "using one code leaves the others valid";
  EXPECT_EQ(pair(a), 401);
  EXPECT_EQ(pair("right-code-0123456789"), 200);
  EXPECT_EQ(pair("right-code-0123456789"), 200);
  EXPECT_EQ(pair(service.browserCode().substr(0, 23)), 401);
}

TEST(LocalServiceCode, RandomWhenNotGiven) {
  // Neither service is started, since code and token are already made by the constructor.
  LocalService a, b;
  EXPECT_EQ(a.code().size(), 24u);
  EXPECT_TRUE(validToken(a.code()));
  EXPECT_NE(a.code(), b.code());
  EXPECT_NE(a.token(), b.token());
}

TEST_F(LocalServiceTest, DeviceEndpointsNeedTheBearerToken) {
  const std::string token = service.token();
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  // Each case is one step away from the valid header. The last one sends 31 of the 32 characters,
  // which a comparison by prefix would let through.
  const std::vector<Case> cases = {
      {"none", {}},
      {"wrong token", {{"Authorization", "Bearer x" + token}}},
      {"no scheme", {{"Authorization", token}}},
      {"other scheme", {{"Authorization", "Basic " + token}}},
      {"token prefix", {{"Authorization", "Bearer " + token.substr(0, 31)}}},
  };
  // Every endpoint is tried with every case, because a handler that skipped the check would not
  // show up through another one.
  for (const char* endpoint : {"take", "heartbeat", "begin", "result", "revoke"}) {
    for (const Case& c : cases) {
      httplib::Client client("127.0.0.1", service.port());
      auto r = client.Post((std::string("/device/") + endpoint).c_str(), c.headers, "{}",
                           "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << endpoint << ": " << c.name;
    }
  }
  // The right token passes (revoke last: it ends the token).
  for (const char* endpoint : {"heartbeat", "begin", "take", "revoke"})
    EXPECT_EQ(device(endpoint, R"({"id":"x","jobs":[]})").status, 200) << endpoint;
  // back() is the newest take, the one sent with the right token; the header must be logged
  // unchanged, scheme included.
  EXPECT_EQ(service.received("device/take").back().authorization, "Bearer " + token);
}

// Covers the order of the queue, the numbering of ids and the empty answer. The expected bodies
// also fix the member order: a generated id is appended after "tool", while a given one stays in
// its place.
TEST_F(LocalServiceTest, TakeAnswersAtOnceWithAQueuedJobAndEmptyAfterTheHold) {
  const std::string a = service.submit(json::Value::record({{"tool", "mac_read"}}));
  const std::string b = service.submit(json::Value::record({{"id", "given"}, {"tool", "x"}}));
  EXPECT_EQ(b, "given");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(device("take", "{}").body, R"({"job":{"tool":"mac_read","id":")" + a + R"("}})");
  EXPECT_EQ(device("take", "{}").body, R"({"job":{"id":"given","tool":"x"}})");
  // The first record took job-1 and "given" took no number, so this one is job-2.
  EXPECT_EQ(service.submit(json::Value::object()), "job-2");

  const auto t = Clock::now();
  EXPECT_EQ(device("take", "{}").body, R"({"job":{"id":"job-2"}})");
  Answer empty = device("take", "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
  // Only a lower bound, because a busy machine can make the answer arrive later by any amount.
  EXPECT_GE(since(t), kHold);
}

// The takes below are held for an hour; the client gives up after a minute,
// so a take that is held when it should not be fails instead of hanging.
constexpr auto kLongHold = std::chrono::hours(1);
constexpr auto kClientLimit = std::chrono::minutes(1);

TEST(LocalServiceLongPoll, QueuedJobIsNotHeld) {
  LocalService slow{LocalServiceOptions{.takeHold = kLongHold}};
  slow.start();
  // Queued before the take is sent, so the answer must come from the queue without any wait.
  slow.submit(json::Value::object());
  EXPECT_EQ(post(slow.port(), "/device/take", "{}", slow.token(), kClientLimit).body,
            R"({"job":{"id":"job-1"}})");
}

TEST(LocalServiceLongPoll, HeldTakeGetsAJobSubmittedMeanwhile) {
  LocalService slow{LocalServiceOptions{.takeHold = kLongHold}};
  slow.start();
  auto taken = std::async(std::launch::async, [&] {
    return post(slow.port(), "/device/take", "{}", slow.token(), kClientLimit);
  });
  // Without this the job could be queued before the take arrives, and the test would repeat the
  // previous one instead of covering a job that comes later.
  ASSERT_TRUE(slow.waitReceived("device/take", 1, kClientLimit));
  const std::string id = slow.submit(json::Value::object());
  EXPECT_EQ(member(taken.get(), "job"), R"({"id":")" + id + R"("})");
}

TEST_F(LocalServiceTest, OddRecordsAndRawAnswersPassThroughVerbatim) {
  EXPECT_EQ(service.submit(json::Value("not an object")), "");
  // The id is a number, so nothing is tracked and "" comes back. No double can hold 1e400; getting
  // it back unchanged below shows that numbers survive decoding and encoding.
  EXPECT_EQ(service.submit(*json::tryParse(R"({"id":42,"n":1e400})")), "");
  service.queueRawTake("not json at all");
  service.queueRawTake(R"({"job":{"id":"raw-1"}})");
  EXPECT_EQ(device("take", "{}").body, R"({"job":"not an object"})");
  EXPECT_EQ(device("take", "{}").body, R"({"job":{"id":42,"n":1e400}})");
  EXPECT_EQ(device("take", "{}").body, "not json at all");
  EXPECT_EQ(device("take", "{}").body, R"({"job":{"id":"raw-1"}})");
  // A raw job with a string id is tracked like a submitted one.
  EXPECT_EQ(member(device("heartbeat", R"({"jobs":["raw-1"]})"), "jobs"), R"(["raw-1"])");
}

TEST_F(LocalServiceTest, HeartbeatListsOnlyWantedJobs) {
  const std::string a = service.submit(json::Value::object());
  const std::string b = service.submit(json::Value::object());
  const std::string c = service.submit(json::Value::object());
  // Besides the three jobs, the list names an id the service does not know and a 5 that is no
  // string; neither may appear in the answer.
  const std::string ask =
      R"({"folder":null,"jobs":[")" + a + R"(",")" + b + R"(",")" + c + R"(","unknown",5]})";
  EXPECT_EQ(member(device("heartbeat", ask), "jobs"),
            R"([")" + a + R"(",")" + b + R"(",")" + c + R"("])");
  service.cancel(b);
  ASSERT_EQ(device("result", R"({"id":")" + c + R"(","result":{"ok":true}})").status, 200);
  // b was cancelled and c has a result, which leaves a.
  EXPECT_EQ(member(device("heartbeat", ask), "jobs"), R"([")" + a + R"("])");
  EXPECT_EQ(member(device("heartbeat", "{}"), "jobs"), "[]");
  // A job submitted again is wanted again.
  service.submit(json::Value::record({{"id", b}}));
  // c stays out, as its result is still stored.
  EXPECT_EQ(member(device("heartbeat", ask), "jobs"), R"([")" + a + R"(",")" + b + R"("])");
}

TEST_F(LocalServiceTest, WebApprovalsFollowTheScriptThenGranted) {
  service.scriptApprovals("j", {"pending", "denied"});
  service.scriptApprovals("*", {"always"});
  // A plain notice gets an empty answer and uses no scripted answer.
  EXPECT_EQ(device("begin", R"({"id":"j"})").body, "{}");
  // j uses up its own two answers, then the single "always" of the "*" script, then falls back to
  // the default. By the time k asks, the shared script is empty, so it gets "granted" at once.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"j", "pending"}, {"j", "denied"}, {"j", "always"}, {"j", "granted"}, {"k", "granted"}};
  for (const auto& [id, approval] : expected) {
    Answer a = device("begin", R"({"id":")" + id + R"(","app":"main.go","operation":"edit"})");
    EXPECT_EQ(member(a, "approval"), "\"" + approval + "\"") << id;
  }
  // "operation" without "app" is enough to count as a request for approval.
  EXPECT_EQ(member(device("begin", R"({"id":"k","operation":"bash"})"), "approval"), "\"granted\"");
}

TEST_F(LocalServiceTest, ResultsAreKeptInOrderWithDuplicates) {
  // It does not matter whether this wait begins before or after the results arrive: the condition
  // is checked before blocking, and the first result is returned even if the second is stored by
  // then.
  auto waiting = std::async(std::launch::async,
                            [&] { return service.waitResult("r", std::chrono::seconds(10)); });
  ASSERT_EQ(device("result", R"({"id":"r","result":{"ok":true,"n":1}})").status, 200);
  ASSERT_EQ(device("result", R"({"id":"r","result":{"ok":false}})").status, 200);
  std::optional<json::Value> first = waiting.get();
  ASSERT_TRUE(first);
  // The request sent "ok" before "n"; the expected text has to follow the order in which the
  // stored value is written out.
  EXPECT_EQ(json::marshal(*first), R"({"n":1,"ok":true})");
  ASSERT_EQ(service.results("r").size(), 2u);
  EXPECT_EQ(json::marshal(service.results("r")[1]), R"({"ok":false})");
  EXPECT_FALSE(service.waitResult("other", milliseconds(50)));
  // A result needs an object with a string id; a numeric id and an array are both refused with
  // 400.
  EXPECT_EQ(device("result", R"({"id":5,"result":{}})").status, 400);
  EXPECT_EQ(device("result", "[1]").status, 400);
  service.forget("r");
  EXPECT_TRUE(service.results("r").empty());
}

TEST_F(LocalServiceTest, InjectedAnswersReplaceTheNextRequests) {
  // Injections for one endpoint queue up behind each other: two takes get 503, the third gets 302
  // and the fourth is answered normally.
  service.inject("device/take", {.status = 503, .body = "not json", .count = 2});
  service.inject("device/take", {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}});
  service.submit(json::Value::record({{"id", "j"}}));
  for (int i = 0; i < 2; ++i) {
    Answer a = device("take", "{}");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "not json");
  }
  Answer redirect = device("take", "{}");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.find("Location")->second, "http://127.0.0.1:1/");
  EXPECT_EQ(redirect.body, "");
  // The injections are used up and consumed no job.
  EXPECT_EQ(device("take", "{}").body, R"({"job":{"id":"j"}})");
  // Two 503s, one redirect and one real answer: replaced requests are logged too.
  EXPECT_EQ(service.received("device/take").size(), 4u);

  // Injections come before the token check, so even a 2xx can be forced.
  service.inject("device/heartbeat", {.status = 200, .body = std::string(1 << 20, 'x')});
  // Sent without a token. The body of 1,048,576 bytes also shows that a large injected answer
  // arrives whole.
  EXPECT_EQ(post(service.port(), "/device/heartbeat", "{}").body.size(), 1u << 20);
}

TEST_F(LocalServiceTest, InjectedDelayAndDroppedConnection) {
  service.inject("device/begin", {.status = 409, .delay = milliseconds(300)});
  auto t = Clock::now();
  EXPECT_EQ(device("begin", R"({"id":"a"})").status, 409);
  EXPECT_GE(since(t), milliseconds(300));

  service.inject("device/result", {.count = 1, .dropConnection = true});
  Answer dropped = device("result", R"({"id":"a","result":{"ok":true}})");
  EXPECT_EQ(dropped.status, 0) << "the connection must end without an answer";
  // The dropped request stored nothing, so the retry below delivers the first result, as after a
  // connection lost on the way.
  EXPECT_TRUE(service.results("a").empty());
  EXPECT_EQ(device("result", R"({"id":"a","result":{"ok":true}})").status, 200);
}

TEST_F(LocalServiceTest, RevokedTokenIsRefusedUntilPairedAgain) {
  // Kept because token() returns the new value once the service is paired again.
  const std::string old = service.token();
  EXPECT_EQ(device("revoke", "{}").status, 200);
  EXPECT_EQ(post(service.port(), "/device/heartbeat", "{}", old).status, 401);
  EXPECT_EQ(post(service.port(), "/device/take", "{}", old).status, 401);

  Answer paired = post(service.port(), "/device/pair", R"({"code":"right-code-0123456789"})");
  ASSERT_EQ(paired.status, 200);
  EXPECT_NE(service.token(), old);
  EXPECT_EQ(member(paired, "token"), "\"" + service.token() + "\"");
  // device picks up the new token here, so this shows that the token from the second pairing
  // works.
  EXPECT_EQ(device("heartbeat", "{}").status, 200);

  // Revoking through the C++ interface must have the same effect as the endpoint used above.
  service.revokeToken();
  EXPECT_EQ(device("heartbeat", "{}").status, 401);
}

TEST(LocalServiceLongPoll, SixConcurrentTakesGetDistinctJobs) {
  LocalService svc{LocalServiceOptions{.takeHold = std::chrono::seconds(30)}};
  svc.start();
  std::vector<std::future<Answer>> takes;
  for (int i = 0; i < 6; ++i)
    takes.push_back(std::async(
        std::launch::async, [&] { return post(svc.port(), "/device/take", "{}", svc.token()); }));
  // All six takes must have arrived before the heartbeat is sent, or it would not be competing
  // with them for threads and connections.
  ASSERT_TRUE(svc.waitReceived("device/take", 6, std::chrono::seconds(10)));
  // Heartbeats and results still get through while six takes are held.
  EXPECT_EQ(post(svc.port(), "/device/heartbeat", "{}", svc.token()).status, 200);
  std::set<std::string> submitted, taken;
  for (int i = 0; i < 6; ++i) submitted.insert(svc.submit(json::Value::object()));
  for (auto& f : takes) {
    Answer a = f.get();
    std::optional<json::Value> v = a.json();
    ASSERT_TRUE(v) << a.body;
    taken.insert(*v->find("job")->find("id")->asString());
  }
  // Comparing sets catches a job handed out twice: taken would then hold five ids at most against
  // six submitted.
  EXPECT_EQ(taken, submitted);
}

TEST(LocalServiceLongPoll, TakeWhoseClientLeftDoesNotSwallowTheNextJob) {
  LocalService svc{LocalServiceOptions{.takeHold = std::chrono::seconds(30)}};
  svc.start();
  // The client gives up after 200 ms and closes its connection.
  Answer gaveUp = post(svc.port(), "/device/take", "{}", svc.token(), milliseconds(200));
  // The client's limit of 200 ms ends long before the hold of 30 s, so no answer can have come.
  EXPECT_EQ(gaveUp.status, 0);
  const std::string id = svc.submit(json::Value::object());
  // If the abandoned take had consumed the job, this one would find the queue empty and be
  // answered without a "job" after its hold.
  EXPECT_EQ(member(post(svc.port(), "/device/take", "{}", svc.token()), "job"),
            R"({"id":")" + id + R"("})");
}

TEST(LocalServiceStop, EndsHeldRequestsAndIdleConnectionsPromptly) {
  LocalService svc{LocalServiceOptions{.takeHold = kLongHold}};
  svc.start();
  // An idle kept-alive connection and a take held for an hour.
  httplib::Client idle("127.0.0.1", svc.port());
  idle.set_keep_alive(true);
  // A completed request makes sure that the connection is open and has been served once; from here
  // on it is idle.
  ASSERT_TRUE(idle.Get("/control/info"));
  auto held = std::async(std::launch::async, [&] {
    return post(svc.port(), "/device/take", "{}", svc.token(), kClientLimit);
  });
  ASSERT_TRUE(svc.waitReceived("device/take", 1, kClientLimit));
  // A stop that waited for the held take would take the hour, one that waited
  // for the idle connection its 30 s keep-alive; the guard stays below both.
  auto stopped = std::async(std::launch::async, [&] { svc.stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(25)), std::future_status::ready)
      << "stop did not end the held take and the idle connection";
  // Only waits for the client thread to finish. How the held request ends is left open, so its
  // answer is not checked.
  held.get();
  svc.stop();  // again: no effect
}

TEST(LocalServiceStart, BusyPortFails) {
  LocalService first;
  first.start();
  // first stays alive and listening in this scope, so the port is certainly taken when second
  // tries to bind it.
  LocalService second{LocalServiceOptions{.port = first.port()}};
  EXPECT_THROW(second.start(), std::runtime_error);
}

}  // namespace
}  // namespace lumivar
