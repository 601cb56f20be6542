// The real binary against a service that fails at random: every job settles
// once, nothing stays behind, and a 401 at the end stops the helper.
// LUMIVAR_CHAOS_SEED repeats a run with another seed (the default is fixed).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "local-service/chaos_run.h"
#include "testing/lock_util.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

uint64_t chaosSeed() {
  const char* text = std::getenv("LUMIVAR_CHAOS_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : 20261216;
}

std::string describe(const std::vector<ProcessEntry>& list) {
  std::string out;
  for (const ProcessEntry& e : list) out += fmt::format("{} {}\n", e.pid, e.args);
  return out;
}

TEST(Chaos, EveryJobSettlesOnceUnderRandomFaults) {
  const uint64_t seed = chaosSeed();
  SCOPED_TRACE(fmt::format("LUMIVAR_CHAOS_SEED={}", seed));
  LocalService service(quickTakes());
  service.setChaos({.seed = seed, .rates = defaultChaosRates()});
  service.start();
  TempDir tmp;
  const auto project = tmp.path() / "project";
  writeChaosProject(project);
  const std::string settings = (tmp.path() / "settings.json").string();
  std::ofstream(settings) << R"({"local_cap":0,"project_folder":")" + project.string() + "\"}";
  Helper helper(&service, tmp,
                {.env = {{"LUMIVAR_TEST_SETTINGS", settings}, {"SHELL", "/bin/bash"}}});
  const ChaosPlan plan{.jobs = 300,
                       .seed = seed,
                       .project = project,
                       .marker = std::to_string(100000 + (seed * 7919 + ::getpid()) % 900000)};

  const ChaosRunOutcome outcome = runChaosJobs(service, plan);
  const ChaosReport report = service.chaosReport();
  const std::string figures = formatChaosReport(report);
  EXPECT_TRUE(outcome.finished) << figures;
  EXPECT_EQ(report.jobs, plan.jobs);
  EXPECT_EQ(report.unsettled, 0u) << figures;
  EXPECT_EQ(report.reported + report.withdrawn, plan.jobs) << figures;
  EXPECT_EQ(report.duplicates, 0u) << figures;
  // A request that took effect and lost its answer must not be sent again
  // below the helper: a result resent sooner than the helper's retry pause, or
  // a second begin notice, is the HTTP transport repeating it on its own.
  EXPECT_EQ(report.resentAtOnce, 0u) << figures;
  EXPECT_EQ(report.afterWithdrawal, 0u) << figures;
  EXPECT_EQ(report.repeatedBegins, 0u) << figures;
  EXPECT_GT(report.cancelled, 0u);
  // Every kind of fault met the helper.
  for (const char* fault :
       {"5xx", "409", "413", "drop_before_read", "drop_after_read", "slow_body"})
    EXPECT_GT(report.faults.count(fault) ? report.faults.at(fault) : 0, 0u) << fault;
  // Leftovers of a command are stopped and reaped shortly after its job reports.
  EXPECT_TRUE(testutil::eventually([&] { return childrenOf(helper.pid()).empty(); }))
      << describe(childrenOf(helper.pid()));

  // The pairing ends: the next request gets a 401 and the helper quits.
  service.revokeToken();
  auto status = helper.waitExit(kWait);
  ASSERT_TRUE(status) << "the helper did not stop after the 401";
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_THAT(helper.logText(), HasSubstr("agent stopped: auth"));
  EXPECT_TRUE(testutil::eventually([&] { return markedProcesses(plan.marker).empty(); }))
      << describe(markedProcesses(plan.marker));
}

}  // namespace
}  // namespace lumivar::e2e
