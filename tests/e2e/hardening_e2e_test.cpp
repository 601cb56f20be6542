// Start-up and input hardening of the real binary: outside text in the log
// and in errors, proxies, stop signals and the helper's own files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>

#include "testing/http_peer.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Hardening, HugeToolNameWithALineEndStaysOneBoundedLine) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait)) << helper.stderrText();
  const std::string tool =
      "mac_" + std::string(1 << 20, 'x') + "\n2026-01-01 00:00:00 agent stopped: auth";
  std::string id = service.submit(json::Value(json::Object{{"tool", tool}}));
  auto result = service.waitResult(id, kWait);
  ASSERT_TRUE(result);
  EXPECT_EQ(str(*result, "code"), "unsupported_tool");
  const std::string error = str(*result, "error");
  EXPECT_LT(error.size(), 1000u);
  EXPECT_THAT(error, HasSubstr("不支持 mac_xxx"));
  EXPECT_THAT(error, Not(HasSubstr("\n")));

  // The job's line is written before its result is sent.
  const std::string log = helper.logText();
  EXPECT_LT(log.size(), 10000u);
  std::istringstream in(log);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .*)");
  int jobLines = 0;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_match(line, stamp)) << line.substr(0, 80);
    EXPECT_THAT(line, Not(HasSubstr("agent stopped: auth")));
    if (line.find(" job mac_x") != std::string::npos) {
      ++jobLines;
      EXPECT_LT(line.size(), 600u);
    }
  }
  EXPECT_EQ(jobLines, 1) << log.substr(0, 400);
}

TEST(Hardening, LocalTestModeIgnoresProxies) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testutil::closedPort());
  Helper helper(&service, tmp,
                {.env = {{"http_proxy", dead},
                         {"HTTP_PROXY", dead},
                         {"all_proxy", dead},
                         {"ALL_PROXY", dead},
                         {"no_proxy", ""},
                         {"NO_PROXY", ""}}});
  ASSERT_TRUE(helper.waitStderr("[ui] connected: true", kWait)) << helper.stderrText();
  EXPECT_THAT(helper.stderrText(), Not(HasSubstr("pair failed")));
}

}  // namespace
}  // namespace lumivar::e2e
