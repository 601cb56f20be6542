/*
 * Checks the PATH search against real files in a temporary folder, and the sw_vers and
 * xcode-select facts against simulated tools. The tool tests share a fixture: configure sets how a
 * tool answers, hangs or fails, and execs gives the argument lists it was run with, which shows
 * whether an answer came from a run or from the cache. The cache reads its time from a clock set
 * by hand, so ten minutes pass without waiting.
 */
#include "hostinfo/host_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "fakes/fake_platform_root.h"
#include "fakes/sim_dir.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::FakePlatformRoot;
using testutil::SimDir;
using testutil::TempDir;
using testutil::writeAll;

// Sets exactly the given mode, so a case can pick which execute bit the file has.
void program(const fs::path& p, fs::perms mode = fs::perms::owner_all) {
  writeAll(p, "#!/bin/sh\n");
  fs::permissions(p, mode);
}

TEST(FindOnPath, FolderOrderLinksAndPermissions) {
  TempDir tmp;
  const fs::path a = tmp / "a", b = tmp / "b";
  program(a / "python3");
  program(b / "python3");
  program(b / "readable-only", fs::perms::owner_read);
  program(b / "group-exec", fs::perms::owner_read | fs::perms::group_exec);
  fs::create_directories(a / "node");  // a folder is no program
  program(b / "node");
  fs::create_symlink(b / "python3", a / "linked");
  fs::create_symlink(tmp / "nowhere", a / "dangling");
  program(tmp / "c" / "go");
  // The empty entry between the colons must be skipped, and the trailing slashes must not show in
  // the result, which cleanPath tidies.
  const std::string path = "PATH=" + a.string() + "::" + b.string() + "//";

  struct Case {
    std::vector<std::string> env;
    std::string name;
    std::string want;
  };
  // a/node is a folder, so the search goes on to b/node; a/linked is returned under its own name,
  // not that of its target. With the PATH of c first and path second, go is not found because only
  // the second is searched.
  const std::vector<Case> cases = {
      {{path}, "python3", (a / "python3").string()},
      {{path}, "node", (b / "node").string()},
      {{path}, "linked", (a / "linked").string()},
      {{path}, "dangling", ""},
      {{path}, "readable-only", ""},
      {{path}, "group-exec", (b / "group-exec").string()},
      {{path}, "missing", ""},
      {{"PATH=" + (tmp / "x" / ".." / "c").string() + "/./"}, "go", (tmp / "c" / "go").string()},
      // The last PATH entry counts, even an empty one; folders are joined cleanly.
      {{path, "PATH=" + (tmp / "c").string()}, "go", (tmp / "c" / "go").string()},
      {{"PATH=" + (tmp / "c").string(), path}, "go", ""},
      {{path, "PATH="}, "python3", ""},
      {{"PATHX=" + a.string(), "HOME=/"}, "python3", ""},
      {{}, "python3", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findOnPath(c.env, c.name), c.want) << c.name << " in " << c.env.size() << " entries";
  }
}

class FactTools : public ::testing::Test {
 protected:
  FakePlatformRoot root_;
  SimDir sim_;
};

TEST_F(FactTools, OsNameFromSwVersAndWithoutIt) {
  EXPECT_EQ(osName(background()), "macOS 14.5 (23F79)");
  EXPECT_EQ(sim_.execs("sw_vers"), (std::vector<std::vector<std::string>>{
                                       {"-productName"}, {"-productVersion"}, {"-buildVersion"}}));
  // One option failing leaves only its part empty.
  sim_.configure(R"({"tools": {"sw_vers": {"answers": {"-buildVersion": {"exit": 1}}}}})");
  EXPECT_EQ(osName(background()), "macOS 14.5 ()");
  sim_.configure(R"({"tools": {"sw_vers": {"hang": true}}})");
  // Each of the three runs gets its own 200 ms, so this call can take about 600 ms.
  EXPECT_EQ(osName(background(), 200ms), "()");
  root_.removeTool("sw_vers");
  EXPECT_EQ(osName(background()), "()");
}

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<int64_t> seconds{0};
  Clock::time_point now() const { return Clock::time_point{} + std::chrono::seconds(seconds); }
};

TEST_F(FactTools, DeveloperToolsCheckRunsOncePerTenMinutesUnderConcurrentCalls) {
  ManualClock clock;
  DeveloperToolsCheck check(kDeveloperToolsTTL, [&] { return clock.now(); });
  std::atomic<int> yes{0};
  {
    // The jthreads join when this block ends, so yes and the run count are final before they are
    // compared.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] { yes += check.installed(background()) ? 1 : 0; });
    }
  }
  EXPECT_EQ(yes, 8);
  EXPECT_EQ(sim_.execs("xcode-select"), (std::vector<std::vector<std::string>>{{"-p"}}));

  // The answer holds for ten minutes even when the tool would now say no.
  sim_.configure(R"({"tools": {"xcode-select": {"exit": 2}}})");
  clock.seconds = 599;
  EXPECT_TRUE(check.installed(background()));
  EXPECT_EQ(sim_.execs("xcode-select").size(), 1u);
  // At 600 s the age equals the ttl, and the freshness test is a strict less-than, so the tool is
  // asked again.
  clock.seconds = 600;
  EXPECT_FALSE(check.installed(background()));
  // This no comes from the cache: the count below is two, not three.
  EXPECT_FALSE(check.installed(background()));
  EXPECT_EQ(sim_.execs("xcode-select").size(), 2u);
}

TEST_F(FactTools, DeveloperToolsCheckFailures) {
  ManualClock clock;
  {
    sim_.configure(R"({"tools": {"xcode-select": {"hang": true}}})");
    DeveloperToolsCheck check(
        kDeveloperToolsTTL, [&] { return clock.now(); }, 200ms);
    EXPECT_FALSE(check.installed(background()));
  }
  {
    // An answer cut short by the caller is not kept: the next caller asks.
    DeveloperToolsCheck check(kDeveloperToolsTTL, [&] { return clock.now(); });
    // Cancelled before the call, so installed returns false either at the lock or after the run,
    // in both cases before answered_ is set.
    auto ctx = withCancel(background());
    ctx->cancel();
    EXPECT_FALSE(check.installed(ctx));
    sim_.configure("{}");
    EXPECT_TRUE(check.installed(background()));
  }
  {
    root_.removeTool("xcode-select");
    DeveloperToolsCheck check(kDeveloperToolsTTL, [&] { return clock.now(); });
    EXPECT_FALSE(check.installed(background()));
  }
}

}  // namespace
}  // namespace lumivar
