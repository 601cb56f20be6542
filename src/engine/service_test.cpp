#include "engine/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "testing/http_peer.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testutil::answer;
using testutil::closedPort;
using testutil::echo;
using testutil::FakeService;
using testutil::Seen;

// 26 characters from validToken's alphabet.
const char* kToken = "tok_0123456789abcdefABCDEF";

// Pins the rule behind Service's demand that an origin end in "/": only then is a prefix such as
// /api/v1/ kept whole.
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

// Blank bodies and a 204 count as success with an empty object. The 500 row carries a valid object
// to show that the status is judged before the body, and the rows with status 200 that fail do so
// in the decoder.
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
    // A fresh fake and client for each row, so no connection carries over from the one before.
    FakeService fake(answer(c.status, c.body));
    Service svc(fake.origin(), kToken, std::make_shared<HttpClient>());
    PostResult r = svc.post(background(), "device/take", json::Value::object());
    EXPECT_EQ(r.error, c.error) << r.text;
    // This outcome includes parser messages, whose full wording is not pinned here; the other
    // outcomes have fixed text and must match exactly.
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

// The handler would count a visit to /elsewhere, so the final zero shows that the client handed
// back the 302 instead of following it.
TEST(ServicePost, RedirectIsNotFollowed) {
  // Atomic because the handler runs on a server thread while this one is blocked in post.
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
  Service svc(fake.origin(), kToken, std::make_shared<HttpClient>());
  PostResult r = svc.post(background(), "device/heartbeat", json::Value::object());
  EXPECT_EQ(r.error, PostError::other);
  EXPECT_EQ(r.text, "HTTP 302");
  EXPECT_EQ(elsewhere.load(), 0);
}

// device/echo is neither in the URL map nor named in rulesFor, so its URL is resolved during the
// call and the answer keeps all its members. The fake returns a fixed body here, not the request.
TEST(ServicePost, SendsMarshalledBodyAndHeaders) {
  FakeService fake(answer(200, R"({"jobs":["b","a"],"n":1e400,"id":12345678901234567890123})"));
  Service svc(fake.origin(), kToken, std::make_shared<HttpClient>());
  // Members set on an object() are written sorted by name, while record() keeps the order given.
  // So zeta, alpha, big go out as alpha, big, zeta, but y stays before x inside alpha.
  json::Value body = json::Value::object();
  body.set("zeta", "<a & b>");
  body.set("alpha", json::Value::record({{"y", 1}, {"x", true}}));
  // Beyond the range of a double, about 1.8e308, so it can survive only as text.
  body.set("big", json::Number{"1e400"});
  PostResult r = svc.post(background(), "device/echo", body);
  ASSERT_TRUE(r.ok()) << r.text;

  std::vector<Seen> seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/device/echo");
  EXPECT_EQ(seen[0].body, R"({"alpha":{"y":1,"x":true},"big":1e400,"zeta":"<a & b>"})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);

  // Numbers stay exact text in the answer.
  ASSERT_NE(r.answer.find("n"), nullptr);
  ASSERT_TRUE(r.answer.find("n")->asNumber());
  EXPECT_EQ(r.answer.find("n")->asNumber()->text, "1e400");
  // 23 digits, too long for a 64-bit integer and for a double to hold exactly.
  EXPECT_EQ(r.answer.find("id")->asNumber()->text, "12345678901234567890123");
  EXPECT_EQ(json::marshal(*r.answer.find("jobs")), R"(["b","a"])");
}

TEST(ServicePost, AnswerOverTheLimitFails) {
  // White space only: a decoder fed the first 64 MiB would call it an empty
  // object, so only the truncation check can reject it.
  FakeService fake(answer(200, std::string(kMaxAnswerBytes + (1u << 20), ' ') + "{}"));
  Service svc(fake.origin(), kToken, std::make_shared<HttpClient>());
  PostResult r = svc.post(background(), "device/take", json::Value::object());
  EXPECT_EQ(r.error, PostError::other);
  // 67108864 is 64 << 20, the value of kMaxAnswerBytes.
  EXPECT_THAT(r.text, HasSubstr("exceeds the limit of 67108864 bytes"));
}

// The unwanted members hold nested arrays and objects, so skipping one has to step over the whole
// value. Under arguments nothing is filtered: {"z":{}} comes through intact. Expected texts list
// members by name, which puts arguments before id.
TEST(ServicePost, AnswersKeepOnlyWhatTheHelperReads) {
  struct Case {
    const char* path;
    const char* body;
    const char* want;  // the answer, marshalled
  } cases[] = {
      {"device/take",
       R"({"other":[1,{}],"job":{"id":"a","tool":"t","arguments":{"k":[1,{"z":{}}]},"extra":[[]]}})",
       R"({"job":{"arguments":{"k":[1,{"z":{}}]},"id":"a","tool":"t"}})"},
      {"device/heartbeat", R"({"jobs":["a",{}],"job":"b","x":[1]})",
       R"({"job":"b","jobs":["a",{}]})"},
      {"device/begin", R"({"approval":"granted","x":{"y":1}})", R"({"approval":"granted"})"},
      {"device/result", R"({"x":[{},{}],"ok":true})", "{}"},
      {"device/revoke", R"({"x":[{},{}]})", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeService fake(answer(200, c.body));
    Service svc(fake.origin(), kToken, std::make_shared<HttpClient>());
    PostResult r = svc.post(background(), c.path, json::Value::object());
    ASSERT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(json::marshal(r.answer), c.want);
  }
}

// Puts n copies of element, separated by commas, between head and tail: "[", "{}", 3, "]" gives
// [{},{},{}]. With n of 0 the result is head followed by tail.
std::string repeated(const std::string& head, const std::string& element, size_t n,
                     const std::string& tail) {
  std::string s = head;
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + element;
  return s + tail;
}

// Byte caps: the first heartbeat row holds a string of 1048576 letters, and the 13 bytes of JSON
// around it bring the body to 1048589, just over the cap. The take row is three times that size
// and passes, because take has the 64 MiB cap.
TEST(ServicePost, AnswerCapsPerEndpoint) {
  // Value caps: the elements alone number exactly the cap, so it is the values enclosing them that
  // go over it. The result row has 300000 elements but keeps none, and at 900007 bytes it also
  // stays below the 1 MiB cap.
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::string failure;  // "" when the answer is accepted
  } cases[] = {
      {"small answer over its cap", "device/heartbeat",
       R"({"jobs":[")" + std::string(kMaxSmallAnswerBytes, 'a') + R"("]})",
       "answer body exceeds the limit of 1048576 bytes"},
      {"result over its cap", "device/result", std::string(kMaxSmallAnswerBytes + 1, ' '),
       "answer body exceeds the limit of 1048576 bytes"},
      {"too many values kept", "device/heartbeat",
       repeated(R"({"jobs":[)", "{}", kMaxSmallAnswerValues, "]}"), "json: more than 10000 values"},
      {"values skipped cost nothing", "device/result", repeated(R"({"x":[)", "{}", 300000, "]}"),
       ""},
      {"take under its cap", "device/take",
       R"({"job":{"id":"a","arguments":{"content":")" + std::string(kMaxSmallAnswerBytes * 3, 'a') +
           R"("}}})",
       ""},
      {"take with too many values", "device/take",
       repeated(R"({"job":{"arguments":{"x":[)", "[]", kMaxAnswerValues, "]}}}"),
       "json: more than 65536 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(answer(200, c.body));
    Service svc(fake.origin(), kToken, std::make_shared<HttpClient>());
    PostResult r = svc.post(background(), c.path, json::Value::object());
    // A successful post leaves text empty, so one comparison serves both outcomes.
    EXPECT_EQ(r.text, c.failure);
    EXPECT_EQ(r.ok(), c.failure.empty());
    EXPECT_FALSE(r.damagedJob);  // no job id to be read in any of them
  }
}

// The id may come after the bad bytes, as in the invalid argument row, so salvage has to read past
// them. With trailing data the first object names the job, not b. A record without a readable tool
// is still returned with its id alone. A bad byte inside the id yields no job, since the repaired
// text could name a different one.
TEST(ServicePost, DamagedTakeAnswerNamesItsJobWhenItCan) {
  // Stripped before parsing, so this row decodes normally and sets no damagedJob even though the
  // path is device/take.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string damagedJob;  // marshalled, "" for none
  } cases[] = {
      {"byte-order mark", bom + R"({"job":{"id":"a","tool":"t"}})", true, ""},
      {"invalid UTF-8 in an argument",
       "{\"job\":{\"arguments\":{\"content\":\"caf\xE9\"},\"id\":\"a\",\"tool\":\"mac_write\"}}",
       false, R"({"id":"a","tool":"mac_write"})"},
      {"trailing data", R"({"job":{"id":"a","tool":"t"}}{"job":{"id":"b"}})", false,
       R"({"id":"a","tool":"t"})"},
      {"cut off", R"({"job":{"id":"a","arguments":{"content":"ab)", false, R"({"id":"a"})"},
      {"too many values",
       repeated(R"({"job":{"id":"a","arguments":{"x":[)", "{}", kMaxAnswerValues, "]}}}"), false,
       R"({"id":"a"})"},
      {"invalid UTF-8 in the id", "{\"job\":{\"id\":\"a\xFF\",\"tool\":\"t\"}}", false, ""},
      {"no id", "{\"job\":{\"tool\":\"t\",\"x\":\"\xFF\"}}", false, ""},
      {"not JSON", "<html>", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(answer(200, c.body));
    Service svc(fake.origin(), kToken, std::make_shared<HttpClient>());
    PostResult r = svc.post(background(), "device/take", json::Value::object());
    EXPECT_EQ(r.ok(), c.ok) << r.text;
    if (c.ok) {
      EXPECT_EQ(json::marshal(r.answer), R"({"job":{"id":"a","tool":"t"}})");
    } else {
      // The decoder's complaint stays in text whether or not an id was recovered.
      EXPECT_THAT(r.text, StartsWith("json: "));
    }
    EXPECT_EQ(r.damagedJob ? json::marshal(*r.damagedJob) : "", c.damagedJob);
  }
}

// With nothing listening there is no response, and post passes the client's own failure text
// through unchanged. The quoted URL in it shows the resolved path.
TEST(ServicePost, NoAnswerGivesTheClientText) {
  Service svc("http://127.0.0.1:" + std::to_string(closedPort()) + "/", kToken,
              std::make_shared<HttpClient>());
  PostResult r = svc.post(background(), "device/take", json::Value::object());
  EXPECT_EQ(r.error, PostError::other);
  EXPECT_THAT(r.text, StartsWith("Post \"http://127.0.0.1:"));
  EXPECT_THAT(r.text, HasSubstr("/device/take\": "));
}

// All 300 posts go through one HttpClient, and the fake must see them come from a single remote
// port; a second port would mean that the client had reconnected.
TEST(HttpClient, SequentialRequestsShareOneConnection) {
  FakeService fake(echo());
  Service svc(fake.origin(), kToken, std::make_shared<HttpClient>());
  constexpr int kRounds = 300;
  std::vector<Clock::duration> took;
  for (int i = 0; i < kRounds; ++i) {
    json::Value body = json::Value::object();
    // A different body each round, so an answer left over from the previous post on the same
    // connection would not compare equal.
    body.set("i", i);
    Clock::time_point start = Clock::now();
    PostResult r = svc.post(background(), "device/echo", body);
    took.push_back(Clock::now() - start);
    ASSERT_TRUE(r.ok()) << r.text;
    ASSERT_EQ(r.answer, body);
  }
  EXPECT_EQ(fake.remotePorts().size(), 1u);
  // Puts the median at index 150 without sorting everything. The time is printed and recorded but
  // not asserted, since it depends on the machine.
  std::nth_element(took.begin(), took.begin() + kRounds / 2, took.end());
  const auto median = std::chrono::duration_cast<std::chrono::microseconds>(took[kRounds / 2]);
  std::cout << "median sequential loopback post: " << median.count() << " us\n";
  ::testing::Test::RecordProperty("median_post_us", static_cast<int>(median.count()));
}

// Eight threads share one Service. Each body names its thread and round, so an answer handed to
// the wrong caller shows up as a mismatch.
TEST(HttpClient, ConcurrentPostsFromEightThreads) {
  FakeService fake(echo());
  Service svc(fake.origin(), kToken, std::make_shared<HttpClient>());
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> good{0};
  // One slot per thread, so the writes need no lock.
  std::vector<std::string> failures(kThreads);
  {
    // jthread joins in its destructor: the end of this block waits for all the posts, and only
    // then are failures and good read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          json::Value body = json::Value::object();
          body.set("thread", t);
          body.set("i", i);
          PostResult r = svc.post(background(), "device/echo", body);
          if (r.ok() && r.answer == body) {
            ++good;
          } else if (failures[t].empty()) {
            // Keeps the thread's first failure. When the post succeeded but echoed something else,
            // text is empty, so the answer itself is recorded.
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

}  // namespace
}  // namespace lumivar
