/*
 * Tests the fault draws on their own, then the whole path through a running service. The service
 * tests set one fault's rate to 1, so each request it applies to draws it, and change the rates
 * between requests to script an exact sequence. Fault counts and job states survive those changes,
 * so the report at the end of a test covers all its steps.
 */
#include "local-service/chaos.h"

#include <gtest/gtest.h>

#include "local-service/service.h"
#include "testing/service_util.h"

namespace lumivar {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using testing::member;
using testing::post;

// Two pickers with one seed are drawn in step and must agree each time, while a third with another
// seed must differ at least once. Six rates of 0.15 add up to 0.9, which leaves room for none even
// where many faults apply.
TEST(ChaosPicker, SameSeedSameFaultsAndOnlyWhereTheyApply) {
  const ChaosRates every{.serverError = 0.15,
                         .conflict = 0.15,
                         .tooLarge = 0.15,
                         .dropBeforeRead = 0.15,
                         .dropAfterRead = 0.15,
                         .slowBody = 0.15};
  ChaosPicker a({.seed = 42, .rates = every}), b({.seed = 42, .rates = every});
  ChaosPicker other({.seed = 43, .rates = every});
  std::map<std::string, std::set<Fault>> seen;
  bool differs = false;
  for (int i = 0; i < 4000; ++i) {
    for (const char* endpoint :
         {"device/take", "device/heartbeat", "device/begin", "device/result", "device/pair"}) {
      const Fault f = a.draw(endpoint);
      ASSERT_EQ(f, b.draw(endpoint));
      // Once a difference is found, the short circuit stops drawing from other; nothing later
      // depends on its position.
      differs = differs || f != other.draw(endpoint);
      seen[endpoint].insert(f);
    }
  }
  EXPECT_TRUE(differs);
  using enum Fault;
  // Comparing whole sets checks both directions: each fault that applies turned up, and no other
  // did.
  EXPECT_EQ(seen["device/take"],
            (std::set{none, serverError, dropBeforeRead, dropAfterRead, slowBody}));
  EXPECT_EQ(seen["device/heartbeat"],
            (std::set{none, serverError, conflict, dropBeforeRead, dropAfterRead, slowBody}));
  EXPECT_EQ(seen["device/begin"], seen["device/heartbeat"]);
  EXPECT_EQ(seen["device/result"],
            (std::set{none, serverError, conflict, tooLarge, dropAfterRead, slowBody}));
  EXPECT_EQ(seen["device/pair"], std::set{none});
}

class ChaosServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service.start(); }
  Answer device(const std::string& endpoint, const std::string& body) {
    return post(service.port(), "/device/" + endpoint, body, service.token());
  }
  // Draws lie below 1, so a rate of 1 catches each of them on endpoints where the fault applies;
  // elsewhere the draw gives none. An empty argument turns the faults off but keeps the tally.
  void only(ChaosRates rates) { service.setChaos({.seed = 7, .rates = rates}); }
  std::string result(const std::string& id) {
    return R"({"id":")" + id + R"(","result":{"ok":true}})";
  }

  LocalService service{LocalServiceOptions{.takeHold = milliseconds(300)}};
};

// A take lost before it is read must not hand the job out, and one lost afterwards must put it
// back. Status 0 means that no answer came.
TEST_F(ChaosServiceTest, DroppedTakesLoseNoJob) {
  const std::string id = service.submit(json::Value::object());
  only({.dropBeforeRead = 1});
  EXPECT_EQ(device("take", "{}").status, 0);
  EXPECT_TRUE(service.received("device/take").empty());  // closed unread
  only({.dropAfterRead = 1});
  EXPECT_EQ(device("take", "{}").status, 0);
  EXPECT_EQ(service.received("device/take").size(), 1u);
  only({});
  // Handed out on a dropped answer, so queued again at the head.
  EXPECT_EQ(member(device("take", "{}"), "job"), R"({"id":")" + id + R"("})");
  const ChaosReport r = service.chaosReport();
  // The unread take does not count, so these are the dropped one and the answered one.
  EXPECT_EQ(r.takes, 2u);
  EXPECT_EQ(r.requeued, 1u);
  EXPECT_EQ(r.faults.at("drop_before_read"), 1u);
  EXPECT_EQ(r.faults.at("drop_after_read"), 1u);
}

// Both jobs lose their first answer. One is then repeated within the pause and the other after it,
// so each lands in a different counter, and a further repeat of the second is a true duplicate.
TEST_F(ChaosServiceTest, ResultsAfterADroppedAnswerAreToldFromDuplicates) {
  const std::string fast = service.submit(json::Value::object());
  const std::string late = service.submit(json::Value::object());
  // The pause tells the helper's own retry from a resend below it.
  service.setChaos({.rates = {.dropAfterRead = 1}, .retryPause = std::chrono::hours(1)});
  // The pause of an hour makes the repeat of this job early however slowly the test runs.
  EXPECT_EQ(device("result", result(fast)).status, 0);
  EXPECT_EQ(device("result", result(late)).status, 0);
  service.setChaos({.retryPause = std::chrono::hours(1)});
  EXPECT_EQ(service.results(fast).size(), 1u);  // stored before the drop
  EXPECT_EQ(device("result", result(fast)).status, 200);
  // No gap is shorter than zero, so the next repeat counts as the helper's own retry without the
  // test having to sleep.
  service.setChaos({.retryPause = milliseconds(0)});
  EXPECT_EQ(device("result", result(late)).status, 200);
  // Answered, then sent again.
  EXPECT_EQ(device("result", result(late)).status, 200);
  const ChaosReport r = service.chaosReport();
  EXPECT_EQ(r.resentAtOnce, 1u);
  EXPECT_EQ(r.redelivered, 1u);
  EXPECT_EQ(r.duplicates, 1u);
  // Two arrivals for fast and three for late; the ones whose answers were dropped count too.
  EXPECT_EQ(r.resultArrivals, 5u);
  EXPECT_EQ(r.unsettled, 0u);
  EXPECT_FALSE(chaosClean(r));
  EXPECT_NE(formatChaosReport(r).find("duplicates 1\n"), std::string::npos);
}

// Covers the two refusals: a 409 settles a job without a result, while a 413 changes nothing and
// is limited per job.
TEST_F(ChaosServiceTest, ConflictWithdrawsAndTooLargeStopsAtTheJobsShare) {
  const std::string withdrawn = service.submit(json::Value::object());
  const std::string big = service.submit(json::Value::object());
  only({.conflict = 1});
  EXPECT_EQ(device("begin", R"({"id":")" + withdrawn + R"("})").status, 409);
  EXPECT_EQ(service.settled(), 1u);
  EXPECT_EQ(device("heartbeat", R"({"jobs":[")" + withdrawn + R"("]})").status, 409);
  only({.tooLarge = 1});
  // 413 is never drawn for a heartbeat, so this one gets a real answer, and the withdrawn job is
  // missing from its list.
  EXPECT_EQ(device("heartbeat", R"({"jobs":[")" + withdrawn + R"("]})").body, R"({"jobs":[]})");
  // Two faulted deliveries per job's result, then it goes through.
  EXPECT_EQ(device("result", result(big)).status, 413);
  EXPECT_EQ(device("result", result(big)).status, 413);
  EXPECT_EQ(device("result", result(big)).status, 200);
  // The limit used up by big does not carry over: this job has its own, and this is its first
  // faulted delivery.
  EXPECT_EQ(device("result", result(withdrawn)).status, 413);
  EXPECT_EQ(service.results(big).size(), 1u);
  // The withdrawn job and big make two. A zero time-out checks the count without waiting.
  EXPECT_TRUE(service.waitSettled(2, milliseconds(0)));
  only({});
  EXPECT_EQ(device("result", result(withdrawn)).status, 200);
  const ChaosReport r = service.chaosReport();
  // Just one, because the delivery refused with 413 was never stored.
  EXPECT_EQ(r.afterWithdrawal, 1u);
  // Two for big and one for the withdrawn job; the heartbeat under the same rates added none.
  EXPECT_EQ(r.faults.at("413"), 3u);
  EXPECT_EQ(r.faultsByEndpoint.at("device/begin 409"), 1u);
}

TEST_F(ChaosServiceTest, ServerErrorsAndSlowBodies) {
  const std::string id = service.submit(json::Value::object());
  only({.serverError = 1});
  for (int i = 0; i < 3; ++i) {
    const int status = device("heartbeat", R"({"jobs":[]})").status;
    EXPECT_TRUE(status == 500 || status == 502 || status == 503) << status;
  }
  // 60 ms over six pieces is a 10 ms pause between them. The full comparisons below show that the
  // pieces join up to the unchanged body.
  service.setChaos({.seed = 7, .rates = {.slowBody = 1}, .slowBody = milliseconds(60)});
  EXPECT_EQ(device("take", "{}").body, R"({"job":{"id":")" + id + R"("}})");
  EXPECT_EQ(device("heartbeat", R"({"jobs":[")" + id + R"("]})").body,
            R"({"jobs":[")" + id + R"("]})");
  // One for the take and one for the heartbeat; the earlier server errors are counted under their
  // own name.
  EXPECT_EQ(service.chaosReport().faults.at("slow_body"), 2u);
}

}  // namespace
}  // namespace lumivar
