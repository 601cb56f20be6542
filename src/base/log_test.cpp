/*
 * Drives the process-wide log through startLog, logf and stopLog, and judges it by the files it
 * leaves in a temporary folder. The fixture turns the log off after each test, so that no test
 * inherits the path of another. Most checks cut off the first 20 bytes of a line, which are the
 * time stamp and a space, and compare the rest.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

using testutil::readAll;

// getline yields no empty last element for text that ends in a line end, so the result alone
// cannot tell whether the final '\n' is there.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so an unexpected
// special bit fails the comparison too.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Must use the same format as the log. Its fields have fixed width and run from year to second, so
// comparing two such strings compares the times.
std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

class Log : public ::testing::Test {
 protected:
  // Runs before dir is destroyed, so the log is off by the time its folder goes away.
  void TearDown() override { stopLog(); }
  // The message of the last line (without its time stamp).
  std::string lastMessage() {
    auto ls = lines(readAll(logPath()));
    // 19 bytes of time stamp plus one space. Of a message with line breaks this sees only the last
    // line, and substr would throw if that line were shorter than 20 bytes.
    return ls.empty() ? "" : ls.back().substr(20);
  }
  testutil::TempDir dir;
};

TEST_F(Log, StartCreatesPrivateFoldersAndLinesHaveLocalTime) {
  fs::path data = dir / "a" / "data";
  EXPECT_TRUE(logPath().empty());
  startLog(data);
  ASSERT_EQ(logPath(), data / "logs" / "helper.log");
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(data / "logs"), 0700u);

  // The two readings bracket both log calls, so the stamps must lie between them, ends included.
  // This holds as long as the local clock is not set back meanwhile.
  std::string before = nowText();
  logf("job %s finished in %d ms", "j1", 42);
  // The line break in the message is written as it is, so two events make three lines and the
  // third has no time stamp. That is why the loop below stops after the first two.
  logf("fault: %v\n  at frame 1", std::string("boom"));
  std::string after = nowText();

  EXPECT_EQ(modeOf(logPath()), 0600u);
  std::string text = readAll(logPath());
  auto ls = lines(text);
  ASSERT_EQ(ls.size(), 3u) << text;
  std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d $)");
  for (int i : {0, 1}) {
    std::string ts = ls[i].substr(0, 20);
    EXPECT_TRUE(std::regex_match(ts, stamp)) << ls[i];
    EXPECT_LE(before, ts.substr(0, 19));
    EXPECT_GE(after, ts.substr(0, 19));
  }
  EXPECT_EQ(ls[0].substr(20), "job j1 finished in 42 ms");
  EXPECT_EQ(ls[1].substr(20), "fault: boom");
  EXPECT_EQ(ls[2], "  at frame 1");
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(Log, FormatsEveryValueAndNeverThrows) {
  startLog(dir.path());
  // A typed variable, so that logf sees a null const char* rather than nullptr_t.
  const char* nullText = nullptr;
  struct Case {
    std::function<void()> log;
    std::string want;
  };
  // Closures, because each call has its own argument types. In the case with an extra "two" and 3,
  // "%d" uses up the 1 and the others are listed behind the text. In "rate 50%" nothing follows
  // the percent sign, so it is kept as written.
  const Case cases[] = {
      {[] { logf("plain"); }, "plain"},
      {[] { logf("100%% done"); }, "100% done"},
      {[] { logf("%v and %v", 7, true); }, "7 and true"},
      {[] { logf("%s|%s", 2.5, size_t{3}); }, "2.5|3"},
      {[] { logf("%d", std::string("text")); }, "text"},  // a mismatch keeps the value
      {[] { logf("[%5.1f] [%-4d] [%x] [%03d]", 3.14159, 7, 255, 5); }, "[  3.1] [7   ] [ff] [005]"},
      {[] { logf("%s", std::string_view("view")); }, "view"},
      {[&] { logf("[%s]", nullText); }, "[(null)]"},
      {[] { logf("%s and %s", "one"); }, "one and %!s(MISSING)"},
      {[] { logf("%d", 1, "two", 3); }, "1 %!(EXTRA two, 3)"},
      {[] { logf("rate 50%"); }, "rate 50%"},
      {[] { logf("%ld bytes", 123456789012L); }, "123456789012 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_NO_THROW(c.log());
    EXPECT_EQ(lastMessage(), c.want);
  }
}

TEST_F(Log, HugeMessageIsCutToOneBoundedLine) {
  startLog(dir.path());
  // Two-byte characters, so that the cut must land on a character boundary.
  std::string huge;
  // 2^19 characters of two bytes are 1 MiB, 16 times the limit.
  for (int i = 0; i < (1 << 19); ++i) huge += "\u00E9";
  logf("tool %s", huge);
  const std::string text = readAll(logPath());
  ASSERT_EQ(lines(text).size(), 1u);
  const std::string message = lastMessage();
  // "tool " takes 5 bytes, so the characters start at odd offsets and offset 65536 falls inside
  // one. The cut moves back to 65535, and the three-byte "…" makes 65538. The bounds allow for a
  // cut on either side.
  EXPECT_LE(message.size(), (64u << 10) + 3);
  EXPECT_GE(message.size(), (64u << 10) - 2);
  EXPECT_TRUE(message.starts_with("tool \u00E9"));
  EXPECT_TRUE(message.ends_with("\u00E9…")) << message.substr(message.size() - 8);
}

TEST_F(Log, APlantedLinkIsNotFollowed) {
  startLog(dir.path());
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep\n";
  // Possible because startLog creates only the folder; the file appears with the first line.
  // Opening with O_NOFOLLOW then fails on the link and the line is dropped.
  fs::create_symlink(victim, logPath());
  logf("line");
  EXPECT_EQ(readAll(victim), "keep\n");
  EXPECT_TRUE(fs::is_symlink(logPath()));
}

TEST_F(Log, RotatesOnlyPastOneMebibyte) {
  startLog(dir.path());
  fs::path p = logPath();
  std::ofstream(p.string() + ".1") << "older generation\n";
  // The temporary stream closes at the end of the statement, so the full size is on disk before
  // logf looks at it.
  std::ofstream(p, std::ios::binary) << std::string(1048576, 'x');

  logf("first");  // exactly 1 MiB: no rotation
  EXPECT_EQ(readAll(p.string() + ".1"), "older generation\n");
  const auto grown = fs::file_size(p);
  // 20 bytes of stamp and space, then "first" and its line end.
  EXPECT_EQ(grown, 1048576u + 20 + 6);

  logf("second");  // now larger: rotated before writing
  // The size equals that of the file before the second line, so the rename replaced the older
  // generation and "second" went into a new file.
  EXPECT_EQ(fs::file_size(p.string() + ".1"), grown);
  auto ls = lines(readAll(p));
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].substr(20), "second");
  EXPECT_FALSE(fs::exists(p.string() + ".2"));
}

TEST_F(Log, DeletedLogIsRecreated) {
  startLog(dir.path());
  logf("one");
  // The log holds no descriptor between lines: each one opens the path again and creates the file
  // if needed.
  fs::remove(logPath());
  logf("two");
  auto ls = lines(readAll(logPath()));
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].substr(20), "two");
  EXPECT_EQ(modeOf(logPath()), 0600u);
}

TEST_F(Log, UncreatableLogsFolderLeavesTheLogOffAndSilent) {
  std::ofstream(dir / "file") << "not a folder";
  fs::create_directory(dir / "data");
  std::ofstream(dir / "data" / "logs") << "in the way";
  // Two ways to fail: a parent that is a file, so mkdir fails, and a "logs" that exists but is a
  // file, which the last stat in makeDirs detects.
  for (const fs::path& data : {dir / "file", dir / "data"}) {
    ::testing::internal::CaptureStderr();
    startLog(data);
    logf("lost %d", 1);
    logf("%d bad format", "x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << data;
    EXPECT_TRUE(logPath().empty()) << data;
  }
  EXPECT_EQ(readAll(dir / "data" / "logs"), "in the way");
  EXPECT_EQ(fs::file_size(dir / "file"), 12u);

  // A log file that cannot be opened drops its lines quietly too.
  startLog(dir / "ok");
  // Here the log is on and has a path, but a directory cannot be opened for writing.
  fs::create_directory(logPath());
  ::testing::internal::CaptureStderr();
  logf("dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_directory(logPath()));
}

TEST_F(Log, ConcurrentLinesNeverInterleave) {
  startLog(dir.path());
  const int kThreads = 8;
  const int kLines = 300;
  {
    // jthread joins when the block ends, so all lines are written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Length and letter differ per thread, so a piece of another thread's line would show. All
        // 2400 lines come to about 630 kB, below the rotation limit, and so stay in one file.
        std::string pad(100 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logf("t%d line %d %s", t, i, pad);
      });
    }
  }
  auto ls = lines(readAll(logPath()));
  ASSERT_EQ(ls.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : ls) {
    int t = -1, i = -1;
    // Room for the 7 characters of %7s and the terminating zero.
    char rest[8] = {};
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "t%d line %d %7s", &t, &i, rest), 3) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(l, l.substr(0, 20) +
                     fmt::format("t{} line {} {}", t, i, std::string(100 + t * 37, 'a' + t)));
    // Threads may mix in any order, but the numbers of one thread must rise by one from 0.
    EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
  }
}

}  // namespace
}  // namespace lumivar
