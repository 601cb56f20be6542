// What a valid but costly expression may cost: a search that is cancelled
// ends soon whatever the expression, and an expression too large to compile
// within the bound is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <random>
#include <thread>

#include "files/grep.h"
#include "search/grep_match.h"
#include "testing/lock_util.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

class GrepCostTest : public ::testing::Test {
 protected:
  GrepCostTest()
      : root_(fs::canonical(tmp_.path()).string()),
        settings_(std::make_shared<Settings>()),
        files_(std::make_shared<FileTools>(settings_, std::make_shared<PathLocks>())),
        tools_(files_) {
    settings_->SetProjectFolder(root_);
  }

  ActionPlan plan(const std::string& args) {
    auto j = std::make_shared<Job>();
    j->Scope = "s";
    j->args = Args(*json::tryParse(args));
    j->ctx = background();
    return tools_.PlanGrep(j);
  }

  // Words of seven letters from a to y and a final z: a text without z
  // never matches, while every letter keeps some branches alive.
  static std::string alternation(int branches) {
    std::mt19937 rng(3);
    std::string p;
    for (int i = 0; i < branches; ++i) {
      if (i > 0) p += '|';
      for (int k = 0; k < 7; ++k) p += static_cast<char>('a' + rng() % 25);
      p += 'z';
    }
    return p;
  }

  testutil::TempDir tmp_;
  std::string root_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<FileTools> files_;
  SearchTools tools_;
};

// Over an 8 MB file such an alternation takes RE2's slowest engine minutes;
// the search is cancelled well inside the file and must end soon, through
// the walk and through the search in path order, on short lines and on one
// long line.
TEST_F(GrepCostTest, CancelledSearchEndsInsideAFile) {
  std::mt19937 rng(4);
  std::string lines;
  std::string oneLine;
  while (lines.size() < 8'000'000) {
    for (int k = 0; k < 70; ++k) lines += static_cast<char>('a' + rng() % 25);
    lines += '\n';
  }
  oneLine = lines;
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  fs::create_directories(tmp_.path() / "lines");
  testutil::writeAll(tmp_.path() / "lines" / "big.txt", lines);
  testutil::writeAll(tmp_.path() / "long.txt", oneLine);

  const std::string bounded = alternation(20000);
  // "x*" leaves matches without a bound on their length: the long line, or
  // the whole text in multiline mode, cannot be searched in windows.
  const std::string unbounded = "(?:" + bounded + ")x*";
  const std::string folder = root_ + "/lines";
  const std::string one = root_ + "/long.txt";
  struct Case {
    std::string pattern, path, extra;
  } cases[] = {
      {bounded, folder, ""},
      {bounded, folder, R"(, "output_mode": "content")"},
      {bounded, folder + "/big.txt", R"(, "output_mode": "count", "multiline": true)"},
      {bounded, one, R"(, "output_mode": "content")"},
      {bounded, one, R"(, "multiline": true)"},
      {unbounded, one, R"(, "output_mode": "content")"},
      {unbounded, one, R"(, "multiline": true)"},
      {unbounded, folder + "/big.txt", R"(, "output_mode": "count", "multiline": true)"},
  };
  for (const Case& c : cases) {
    const std::string what = (c.pattern == bounded ? "bounded " : "unbounded ") + c.path + c.extra;
    const ActionPlan p =
        plan(R"({"pattern": ")" + c.pattern + R"(", "path": ")" + c.path + "\"" + c.extra + "}");
    const ContextPtr ctx = withCancel(background());
    std::exception_ptr failure;
    const uint64_t begun = grepSearchesBegun();
    std::thread search([&] {
      try {
        p.Run(ctx);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // Cancelled once the search has reached the file's text, which takes
    // minutes to search in full.
    testutil::eventually([&] { return grepSearchesBegun() > begun; });
    ctx->cancel();
    {
      testutil::HangGuard guard("cancelled search still running: " + what);
      search.join();
    }
    ASSERT_TRUE(failure) << what;
    EXPECT_THROW(std::rethrow_exception(failure), Cancelled) << what;
  }
}

// A known but long bound on the match length makes each window a piece plus
// that bound: (?:a|b) a hundred thousand times, over a line of a and b
// broken by c every 2000 bytes, keeps thousands of branches alive, seconds
// per window. Cancelled once the search has begun, it ends within about a
// second all the same.
TEST_F(GrepCostTest, CancelledSearchWithALongBoundEndsSoon) {
  std::mt19937 rng(5);
  std::string line;
  while (line.size() < 1'000'000) {
    for (int k = 0; k < 1999; ++k) line += static_cast<char>('a' + rng() % 2);
    line += 'c';
  }
  testutil::writeAll(tmp_.path() / "ab.txt", line + "\n");
  std::string pattern;
  for (int i = 0; i < 100'000; ++i) pattern += "(?:a|b)";
  for (const std::string extra : {"", R"(, "multiline": true)"}) {
    const ActionPlan p = plan(R"({"pattern": ")" + pattern + R"(", "path": ")" + root_ +
                              R"(/ab.txt", "output_mode": "content")" + extra + "}");
    const ContextPtr ctx = withCancel(background());
    std::exception_ptr failure;
    const uint64_t begun = grepSearchesBegun();
    std::thread search([&] {
      try {
        p.Run(ctx);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    testutil::eventually([&] { return grepSearchesBegun() > begun; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->cancel();
    const auto cancelledAt = std::chrono::steady_clock::now();
    search.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(3)) << extra;
    ASSERT_TRUE(failure) << extra;
    EXPECT_THROW(std::rethrow_exception(failure), Cancelled) << extra;
  }
}

// RE2's bound on a program's size refuses an expression too large for it,
// with the compiler's error after the usual message.
TEST_F(GrepCostTest, ExpressionTooLargeIsRefused) {
  try {
    plan(R"({"pattern": ")" + alternation(200000) + "\"}");
    ADD_FAILURE() << "no ToolError";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.Code, "invalid_arguments");
    EXPECT_EQ(
        e.Message,
        "正则表达式无效（RE2 语法，不支持后向引用和环视）：pattern too large - compile failed");
  }
  // A tenth of it is accepted.
  EXPECT_NO_THROW(plan(R"({"pattern": ")" + alternation(20000) + "\"}"));
}

}  // namespace
}  // namespace lumivar
