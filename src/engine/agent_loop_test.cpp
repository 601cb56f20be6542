// The take loop, the heartbeat and result delivery against a scripted
// transport: what is sent, what is waited, and how the loop ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/agent.h"
#include "engine/dispatch.h"
#include "testing/fake_transport.h"
#include "testing/lock_util.h"
#include "testing/recording_ui.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using testutil::FakeTransport;
using Reply = FakeTransport::Reply;

// Joins the strings without escaping, so id and tool must need none: "a" and "hold" give
// {"job":{"id":"a","tool":"hold"}}.
std::string jobRecord(const std::string& id, const std::string& tool) {
  return R"({"job":{"id":")" + id + R"(","tool":")" + tool + R"("}})";
}

// An agent on a scripted transport. Back-off and retry pauses are recorded
// and pass at once; heartbeats wait their interval, or 1 ms when fast.
class Loop {
 public:
  // The hooks below capture `this`, so the object has to stay where it is while the agent lives;
  // the mutex member already rules out copying and moving.
  explicit Loop(bool fastHeartbeat = false) {
    Agent::Options o;
    o.origin = "http://svc.test/";
    o.token = "tttttttttttttttttttttttt";
    o.ui = ui;
    o.transport = net;
    // The agent calls this from its own threads. A heartbeat wait returns before the lock is
    // taken; sleeping with mu_ held would block pauses() and reason() for the whole interval.
    o.pause = [this, fastHeartbeat](const ContextPtr& ctx, Pause why, Duration d) {
      if (why == Pause::heartbeat) return sleepCtx(ctx, fastHeartbeat ? Duration(1ms) : d);
      std::lock_guard<std::mutex> g(mu_);
      pauses_.emplace_back(why, d);
      // Keeps the contract of Options::pause: false once the context has ended, so a stopped agent
      // does not retry as if the wait had passed.
      return !ctx->done();
    };
    agent = std::make_unique<Agent>(std::move(o));
    // Has to be set before Run. The reason is stored before the signal fires, so a test that has
    // waited on `stopped` reads the final value.
    agent->Stopped = [this](const std::string& reason) {
      {
        std::lock_guard<std::mutex> g(mu_);
        reason_ = reason;
      }
      stopped.fire();
    };
  }
  // Stop comes before join because a take may be held open by a standing reply; joining first
  // would wait for a loop that nothing ends. Tests that never call start() leave the thread
  // unjoinable, hence the check.
  ~Loop() {
    agent->Stop();
    if (runner_.joinable()) runner_.join();
  }

  // Call at most once, after replies and tools are in place: assigning over a running std::thread
  // terminates the process.
  void start() {
    runner_ = std::thread([this] { agent->Run(); });
  }
  // Returns a copy made under the lock, in the order the pauses were asked for, so a comparison is
  // not disturbed by the agent adding more.
  std::vector<Duration> pauses(Pause why) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Duration> out;
    for (const auto& [w, d] : pauses_) {
      if (w == why) out.push_back(d);
    }
    return out;
  }
  std::string reason() const {
    std::lock_guard<std::mutex> g(mu_);
    return reason_;
  }
  // A tool whose run waits until its job is cancelled.
  void registerHoldingTool() {
    // The run blocks until cancellation, and its ok:true is then not what gets reported: the
    // heartbeat test expects "cancelled" for such a job.
    agent->registerTool("hold", [](const JobPtr&) {
      ActionPlan p;
      p.Run = [](const ContextPtr& ctx) -> Result {
        ctx->wait();
        return json::Value::record({{"ok", true}});
      };
      return p;
    });
  }

  // Shared with the agent through its options, so a test can script replies and read requests
  // while the loop runs. Both initializers run before the constructor body that hands them over.
  std::shared_ptr<FakeTransport> net = std::make_shared<FakeTransport>();
  std::shared_ptr<testutil::RecordingUI> ui = std::make_shared<testutil::RecordingUI>();
  std::unique_ptr<Agent> agent;
  Signal stopped;

 private:
  // Guards pauses_ and reason_, which agent threads write and the test thread reads.
  mutable std::mutex mu_;
  std::vector<std::pair<Pause, Duration>> pauses_;
  std::string reason_;
  std::thread runner_;
};

TEST(TakeLoop, BackoffGrowsBySecondsUpToFifteenAndRestartsAfterASuccess) {
  Loop loop;
  // Twenty failures go past the cap: the pauses are 1 s to 15 s for the first fifteen, then 15 s
  // for the other five.
  std::vector<Reply> takes(20, Reply{.status = 500});
  takes.push_back(Reply{.status = 200, .body = "{}"});  // no job: the next take at once
  takes.push_back(Reply{.status = 503});
  loop.net->script("device/take", takes);
  // Holding the take after the scripted ones keeps the loop still, so no further pause or
  // connection state is recorded during the comparisons.
  loop.net->standing("device/take", Reply{.hold = true});
  loop.start();
  // The script covers 20 failures, one success and one 503, 22 takes in all. The 23rd can start
  // only after the pause for the 503 was recorded.
  loop.net->waitFor("device/take", 23);

  std::vector<Duration> want;
  for (int n = 1; n <= 20; ++n) want.push_back(std::chrono::seconds(std::min(n, 15)));
  // The 503 follows a success, so its pause is 1 s again instead of 15 s.
  want.push_back(1s);
  EXPECT_EQ(loop.pauses(Pause::backoff), want);
  // One state is expected for each answered take, repeats included; the held one adds none.
  std::vector<bool> connected(20, false);
  connected.push_back(true);
  connected.push_back(false);
  EXPECT_EQ(loop.ui->connections(), connected);

  // Comparing the raw text also fixes the key order. The job list is empty because no job has been
  // taken.
  EXPECT_EQ(loop.net->seen("device/take")[0].request.body,
            R"({"version":13,"platform":"macos","arch":"amd64","jobs":[]})");
}

// A take answer that cannot be read whole never runs its job: the job is
// reported as failed when its id can be read, and otherwise the take counts
// as failed and backs off.
TEST(TakeLoop, DamagedTakeAnswers) {
  // The byte E9 on its own is not valid UTF-8. In the first body it follows
  // {"job":{"arguments":{"content":"caf, which is 35 bytes, hence "offset 35" in the message; the
  // id comes after the damage and is still recovered.
  struct Case {
    const char* name;
    std::string body;
    std::string result;  // the reported result, "" for none
  } cases[] = {
      {"id readable",
       "{\"job\":{\"arguments\":{\"content\":\"caf\xE9\"},\"id\":\"a\",\"tool\":\"echo\"}}",
       R"({"id":"a","result":{"code":"invalid_arguments","error":"Lumivar 发来的任务数据无法完整读取，Mac 助手没有执行：json: Invalid encoding in string. at offset 35","ok":false}})"},
      {"nothing readable", "{\"job\":{\"id\":\"\xE9\",\"tool\":\"echo\"}}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    std::atomic<int> runs{0};
    loop.agent->registerTool("echo", [&runs](const JobPtr&) {
      ActionPlan p;
      p.Run = [&runs](const ContextPtr&) -> Result {
        ++runs;
        return json::Value::record({{"ok", true}});
      };
      return p;
    });
    loop.net->script("device/take", {Reply{.body = c.body}});
    loop.net->standing("device/take", Reply{.hold = true});
    loop.start();
    // The second take shows that the first answer was dealt with, including its back-off if there
    // was one. The result is sent from the job's own thread and may come later, so it gets a
    // separate wait below.
    loop.net->waitFor("device/take", 2);
    if (!c.result.empty()) {
      ASSERT_TRUE(testutil::eventually([&] { return !loop.net->seen("device/result").empty(); }));
      EXPECT_EQ(json::marshal(loop.net->seen("device/result")[0].body()), c.result);
      // With a readable id the take counts as a success: connected, and no pause.
      EXPECT_TRUE(loop.pauses(Pause::backoff).empty());
      EXPECT_EQ(loop.ui->connections(), std::vector<bool>{true});
    } else {
      EXPECT_EQ(loop.pauses(Pause::backoff), std::vector<Duration>{1s});
      EXPECT_EQ(loop.ui->connections(), std::vector<bool>{false});
    }
    // Waiting for the end makes the zero count final and keeps the tool's reference to `runs`,
    // which is destroyed before `loop`, from being used too late.
    loop.agent->Stop();
    ASSERT_TRUE(loop.stopped.wait(background()));
    EXPECT_EQ(runs.load(), 0);
    if (c.result.empty()) {
      EXPECT_TRUE(loop.net->seen("device/result").empty());
    }
  }
}

// A lone surrogate escape has no UTF-8 form: read as U+FFFD, "s\ud800" and
// "s\udc00" would both name the job "s\uFFFD", which the service never sent.
// Such a job is not run; an id that really holds U+FFFD is an id like any
// other, and an id already running is not started a second time.
TEST(TakeLoop, JobIdsThatCannotBeKeptExactlyAreNotRun) {
  Loop loop;
  std::mutex mu;
  std::vector<std::string> planned;  // the turns of the jobs that reached planning
  loop.agent->registerTool("hold", [&](const JobPtr& job) {
    {
      std::lock_guard<std::mutex> g(mu);
      planned.push_back(job->Turn);
    }
    ActionPlan p;
    p.Run = [](const ContextPtr& ctx) -> Result {
      ctx->wait();
      return json::Value::record({{"ok", true}});
    };
    return p;
  });
  auto take = [](const std::string& id, const std::string& turn) {
    return Reply{.body = R"({"job":{"id":")" + id + R"(","tool":"hold","turn":")" + turn +
                         R"(","arguments":{"s":"\ud800"}}})"};
  };
  loop.net->script("device/take", {take(R"(s\ud800)", "high"), take(R"(s\udc00)", "low"),
                                   take(R"(s\ufffd)", "real"), take("s\uFFFD", "again")});
  loop.net->standing("device/take", Reply{.hold = true});
  loop.start();
  loop.net->waitFor("device/take", 5);
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return !planned.empty();
  }));
  EXPECT_EQ(loop.agent->RunningIDs(), std::vector<std::string>{"s\uFFFD"});
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(planned, std::vector<std::string>{"real"});
  }
  EXPECT_TRUE(loop.pauses(Pause::backoff).empty());
  EXPECT_EQ(loop.ui->connections(), std::vector<bool>(4, true));
}

TEST(TakeLoop, UnauthorizedTakeEndsTheAgentWithAuth) {
  Loop loop;
  loop.net->script("device/take", {Reply{.status = 401}});
  // A second take would be held and recorded here, so the count of one below shows that none was
  // sent after the 401.
  loop.net->standing("device/take", Reply{.hold = true});
  loop.start();
  ASSERT_TRUE(loop.stopped.wait(background()));
  EXPECT_EQ(loop.reason(), "auth");
  EXPECT_TRUE(loop.pauses(Pause::backoff).empty());
  EXPECT_EQ(loop.net->seen("device/take").size(), 1u);
  EXPECT_TRUE(loop.agent->life()->done());
}

// Both jobs block in their tool, so a result can appear only through cancellation. The answer
// names "a" alone, so "b" has to be reported first while "a" goes on.
TEST(Heartbeat, CancelsTheJobsTheServiceNoLongerLists) {
  Loop loop(/*fastHeartbeat=*/true);
  loop.registerHoldingTool();
  loop.net->script("device/take",
                   {Reply{.body = jobRecord("a", "hold")}, Reply{.body = jobRecord("b", "hold")}});
  loop.net->standing("device/take", Reply{.hold = true});
  // Without "jobs", a string "job" is the one job still wanted.
  loop.net->standing("device/heartbeat", Reply{.body = R"({"job":"a"})"});
  loop.start();

  loop.net->waitFor("device/result", 1);
  auto results = loop.net->seen("device/result");
  EXPECT_EQ(json::marshal(results[0].body()),
            R"({"id":"b","result":{"code":"cancelled","error":"操作已停止。","ok":false}})");
  EXPECT_EQ(loop.agent->RunningIDs(), std::vector<std::string>{"a"});
  // With beats 1 ms apart, early ones may list no job or only "a". One beat naming both is enough,
  // whichever it is.
  bool listedBoth = false;
  for (const auto& beat : loop.net->seen("device/heartbeat")) {
    listedBoth = listedBoth || beat.request.body == R"({"folder":null,"jobs":["a","b"]})";
  }
  EXPECT_TRUE(listedBoth);

  // An empty list cancels every job that was listed.
  loop.net->standing("device/heartbeat", Reply{.body = R"({"jobs":[]})"});
  // The count includes b's earlier result, so the second entry is a's.
  loop.net->waitFor("device/result", 2);
  results = loop.net->seen("device/result");
  EXPECT_EQ(json::marshal(results[1].body()),
            R"({"id":"a","result":{"code":"cancelled","error":"操作已停止。","ok":false}})");
}

// Calls report directly on the test thread; the loop is never started, so each recorded request
// and pause comes from that call.
TEST(Report, RetriesAndGivesUp) {
  const std::string original = R"({"content":"x","ok":true})";
  const std::string shortened =
      R"({"code":"too_large","error":"结果超过了 Lumivar 的传输上限。请缩小范围后重试（例如用 offset/limit 分段读取）。","ok":false})";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool delivered;                    // report's answer: false only when the pairing is lost
    std::vector<std::string> results;  // the "result" of each attempt
  } cases[] = {
      {"accepted", {{.status = 200}}, true, {original}},
      {"three failures, then given up",
       {{.status = 500}, {.failure = "connection refused"}, {.status = 502}},
       true,
       {original, original, original}},
      {"413 replaced by the short failure",
       {{.status = 413}, {.status = 200}},
       true,
       {original, shortened}},
      {"413 each time",
       {{.status = 413}, {.status = 413}, {.status = 413}},
       true,
       {original, shortened, shortened}},
      {"409: no longer wanted", {{.status = 409}}, true, {original}},
      {"401: the pairing is gone", {{.status = 401}}, false, {original}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.net->script("device/result", c.replies);
    loop.net->standing("device/result", Reply{.status = 599});  // never reached
    EXPECT_EQ(report(*loop.agent, "j1", *json::tryParse(original)), c.delivered);
    std::vector<std::string> sent;
    for (const auto& s : loop.net->seen("device/result")) {
      // The id has to stay the same even when the result is replaced by the short failure.
      EXPECT_EQ(json::marshal(*s.body().find("id")), R"("j1")");
      sent.push_back(json::marshal(*s.body().find("result")));
    }
    EXPECT_EQ(sent, c.results);
    // Pauses lie between attempts, not after the last: three failures give two, a single attempt
    // gives none. Each case lists at least one result, so the subtraction cannot wrap.
    EXPECT_EQ(loop.pauses(Pause::retry), std::vector<Duration>(c.results.size() - 1, 1s));
  }
}

// The first attempt is made although life has already ended. The retry pause then returns false,
// which stops report after one request; it still answers true because the pairing was not lost.
TEST(Report, ALifeEndedGivesUpAfterTheFailedAttempt) {
  Loop loop;
  loop.net->standing("device/result", Reply{.status = 500});
  loop.agent->Stop();
  EXPECT_TRUE(report(*loop.agent, "j1", json::Value::record({{"ok", true}})));
  EXPECT_EQ(loop.net->seen("device/result").size(), 1u);
}

}  // namespace
}  // namespace lumivar
