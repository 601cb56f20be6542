/*
 * Checks the line diff from its parts up to whole outputs: exact texts for small cases, hunk
 * headers for context and numbering, and the scripts and ops of the search beneath. Old texts are
 * numbered lines or come from a seeded generator, new texts are edited copies or unrelated ones,
 * and both go through UnifiedDiff. For the generated texts the result is handed to GNU patch,
 * which has to rebuild the new text from the old one. Runs of patch within a test share one
 * scratch folder, so each run overwrites the inputs of the run before.
 */
#include "search/diff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "base/process.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both ends are included and the last line gets eol too; from above to gives an empty text.
std::string numbered(int from, int to, std::string_view eol = "\n") {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + std::string(eol);
  return s;
}

// Replaces whole lines (1-based) of a text made by numbered.
std::string changeLines(std::string text, std::initializer_list<int> lines) {
  for (int n : lines) {
    const std::string from = "line " + std::to_string(n) + "\n";
    text.replace(text.find(from), from.size(), "LINE " + std::to_string(n) + "\n");
  }
  return text;
}

std::vector<std::string> hunkHeaders(const std::string& diff) {
  std::vector<std::string> out;
  std::istringstream in(diff);
  for (std::string l; std::getline(in, l);) {
    // Tests for a prefix only. Shown text lines start with their kind, so a line of the text that
    // itself begins with @@ is not taken for a header.
    if (l.rfind("@@", 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(UnifiedDiff, ExactOutputs) {
  struct Case {
    const char* name;
    std::string path, oldText, newText, want;
  };
  // A side without lines in the hunk starts at 0, as in -0,0 for the new file, because the writer
  // adds one to the lines before the hunk only when the count is not zero. Lines are compared with
  // their line feed, so b with and without one is a removal plus an addition, and the backslash
  // note follows whichever lacks it.
  const Case cases[] = {
      {"equal texts", "/x.txt", "a\nb\n", "a\nb\n", ""},
      {"both empty", "/x.txt", "", "", ""},
      {"new file", "/x.txt", "", "a\nb\n", "--- a/x.txt\n+++ b/x.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"file emptied", "/d/x.txt", "a\nb\n", "",
       "--- a/d/x.txt\n+++ b/d/x.txt\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"final line break lost", "rel.txt", "a\nb\n", "a\nb",
       "--- a/rel.txt\n+++ b/rel.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      {"final line break added", "/x", "a", "a\n",
       "--- a/x\n+++ b/x\n@@ -1,1 +1,1 @@\n-a\n\\ No newline at end of file\n+a\n"},
      {"carriage returns hidden", "/w.txt", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n",
       "--- a/w.txt\n+++ b/w.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"replaced block: removals first", "/x", "a\nb\nc\nd\n", "a\nX\nY\nd\n",
       "--- a/x\n+++ b/x\n@@ -1,4 +1,4 @@\n a\n-b\n-c\n+X\n+Y\n d\n"},
      {"one slash dropped", "//x", "a\n", "b\n", "--- a//x\n+++ b//x\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
  };
  for (const Case& c : cases) {
    DiffText d = UnifiedDiff(c.path, c.oldText, c.newText);
    EXPECT_EQ(d.text, c.want) << c.name;
    EXPECT_FALSE(d.truncated) << c.name;
  }
}

TEST(UnifiedDiff, HunkBoundaries) {
  const std::string base = numbered(1, 20);
  struct Case {
    std::initializer_list<int> changed;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {{10}, {"@@ -7,7 +7,7 @@"}},
      {{1}, {"@@ -1,4 +1,4 @@"}},
      {{20}, {"@@ -17,4 +17,4 @@"}},
      // Five unchanged lines between two changes: one hunk; six: two that touch.
      {{10, 16}, {"@@ -7,13 +7,13 @@"}},
      {{10, 17}, {"@@ -7,7 +7,7 @@", "@@ -14,7 +14,7 @@"}},
  };
  for (const Case& c : cases) {
    DiffText d = UnifiedDiff("/f", base, changeLines(base, c.changed));
    EXPECT_EQ(hunkHeaders(d.text), c.headers) << d.text;
  }
  // The lines of the @@ -7,7 hunk are 7 to 13.
  EXPECT_EQ(UnifiedDiff("/f", base, changeLines(base, {10})).text,
            "--- a/f\n+++ b/f\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n"
            "+LINE 10\n line 11\n line 12\n line 13\n");
}

TEST(UnifiedDiff, SmallChangeInLargeTextIsNumberedFromTheStart) {
  const std::string big = numbered(1, 50000);
  std::string changed = changeLines(big, {25000});
  changed.insert(changed.find("line 40000\n"), "inserted\n");
  EXPECT_EQ(hunkHeaders(UnifiedDiff("/big", big, changed).text),
            (std::vector<std::string>{"@@ -24997,7 +24997,7 @@", "@@ -39997,6 +39997,7 @@"}));
  // A change in the last line, which has no line break in either text.
  EXPECT_EQ(hunkHeaders(UnifiedDiff("/big", big + "end", big + "END").text),
            std::vector<std::string>{"@@ -49998,4 +49998,4 @@"});
}

TEST(UnifiedDiff, EveryLineDifferentFallsBackAndIsCut) {
  std::string a, b;
  for (int i = 0; i < 3000; ++i) {
    a += "old line number " + std::to_string(i) + " with some text to fill it up\n";
    b += "new line number " + std::to_string(i) + " with some text to fill it up\n";
  }
  // Replacing everything takes 6000 edits, three times the effort limit. The 3000 removals come to
  // 151,890 bytes, which fits under 204,800, so the cut falls among the additions.
  DiffText d = UnifiedDiff("/big.txt", a, b);
  EXPECT_TRUE(d.truncated);
  EXPECT_LE(d.text.size(), kDiffOutputLimit);
  // The writer drops a line whole when it does not fit. The longest here takes 51 bytes with its
  // kind and line feed, so fewer than 51 bytes stay free.
  EXPECT_GT(d.text.size(), kDiffOutputLimit - 100);
  EXPECT_EQ(hunkHeaders(d.text), std::vector<std::string>{"@@ -1,3000 +1,3000 @@"});
  // All 3000 removals come first, then the additions until the cut.
  const std::string removals = d.text.substr(0, d.text.find("\n+new") + 1);
  // The 3 stands for the two file headers and the hunk header.
  EXPECT_EQ(std::count(removals.begin(), removals.end(), '\n'), 3 + 3000);
  EXPECT_EQ(d.text.back(), '\n');

  // Without the output cap the script is still complete.
  const auto la = splitDiffLines(a), lb = splitDiffLines(b);
  const auto ops = lineDiff(la, lb);
  ASSERT_EQ(ops.size(), 6000u);
  EXPECT_EQ(ops[2999], (diffOp{'-', la[2999]}));
  EXPECT_EQ(ops[3000], (diffOp{'+', lb[0]}));
}

TEST(Myers, ShortestScriptAndEffortLimit) {
  const std::vector<int> a{1, 2, 3, 4}, b{1, 5, 3, 4, 6};
  // Turning 2 into 5 costs a removal and an addition, and the 6 at the end one more addition:
  // three edits.
  MyersScript s = myers(a, b, 2000);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.steps,
            (std::vector<diffStep>{
                {' ', 0, 0}, {'-', 1, -1}, {'+', -1, 1}, {' ', 2, 2}, {' ', 3, 3}, {'+', -1, 4}}));
  // Three edits needed, two allowed.
  EXPECT_FALSE(myers(a, b, 2).found);
  EXPECT_TRUE(myers(a, b, 3).found);
  // An empty side needs no search.
  s = myers({}, b, 0);
  // Five additions pass a limit of 0, so the limit does not apply when one side is empty.
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.steps.size(), 5u);
  EXPECT_EQ(s.steps[0], (diffStep{'+', -1, 0}));
}

TEST(SplitDiffLines, KeepsLineFeeds) {
  EXPECT_TRUE(splitDiffLines("").empty());
  EXPECT_EQ(splitDiffLines("a"), std::vector<std::string_view>{"a"});
  EXPECT_EQ(splitDiffLines("a\n"), std::vector<std::string_view>{"a\n"});
  // The carriage return stays with its line, so lines that differ only in their line ends count as
  // different.
  EXPECT_EQ(splitDiffLines("a\r\n\nb"), (std::vector<std::string_view>{"a\r\n", "\n", "b"}));
}

// GNU patch as the judge: our diff applied to the old text must give the new
// text, with every hunk found at the line its header names (no offset, no fuzz).
class PatchPeer {
 public:
  std::string apply(const std::string& oldText, const std::string& diff, std::string* log) {
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a method
    // that returns a string.
    EXPECT_TRUE(testutil::executable("/usr/bin/patch"))
        << "/usr/bin/patch is missing: the tests drive it as a peer; scripts/setup installs it";
    testutil::writeAll(dir_ / "old", oldText);
    testutil::writeAll(dir_ / "diff", diff);
    // Without this, a run of patch that fails could leave the previous result to be read as its
    // own.
    fs::remove(dir_ / "out");
    // With -f patch asks no questions, and -F 0 makes it reject a hunk whose context does not
    // match exactly. An offset is still allowed and only reported, which is why the output goes
    // back through log.
    RunOutput r = runWithTimeout(background(),
                                 {.path = "/usr/bin/patch",
                                  .args = {"-f", "-F", "0", "-i", (dir_ / "diff").string(), "-o",
                                           (dir_ / "out").string(), (dir_ / "old").string()}},
                                 30s);
    *log = r.output + (r.failure() ? "\n" + *r.failure() : "");
    return testutil::readAll(dir_ / "out");
  }

 private:
  testutil::TempDir dir_;
};

std::string withoutCR(std::string s) {
  // The search starts over after each erase, so a run of carriage returns before a line feed goes
  // entirely. One without a line feed after it stays.
  for (size_t p; (p = s.find("\r\n")) != std::string::npos;) s.erase(p, 1);
  return s;
}

// Random texts over few distinct lines, so that alignments are ambiguous.
class TextGen {
 public:
  // The fixed seed repeats the texts from run to run, but the distribution in upTo may give other
  // numbers with another standard library.
  explicit TextGen(uint32_t seed) : rng_(seed) {}
  // Both 0 and n can come out, so n must not be negative.
  int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }
  std::string line() {
    static const char* const kWords[] = {"}", "", "  return x;", "{", "int a = 1;", "// note"};
    return upTo(3) == 0 ? "unique " + std::to_string(rng_()) : kWords[upTo(5)];
  }
  std::vector<std::string> lines(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(line());
    return v;
  }
  std::vector<std::string> edit(std::vector<std::string> v) {
    const int edits = 1 + upTo(6);
    for (int e = 0; e < edits; ++e) {
      // The position may be the size itself: an insertion then appends, and the other two edits do
      // nothing. A length of 0 also changes nothing, so an edited copy can equal its source.
      const int at = upTo(static_cast<int>(v.size()));
      const int len = upTo(4);
      switch (upTo(2)) {
        case 0:  // insert a block
          // One line is drawn and repeated len times, giving runs of equal lines; the replacement
          // below draws a new line for each place.
          v.insert(v.begin() + at, static_cast<size_t>(len), line());
          break;
        case 1:  // delete a block
          v.erase(v.begin() + at, v.begin() + std::min<int>(at + len, static_cast<int>(v.size())));
          break;
        default:  // replace a block
          for (int i = at; i < std::min<int>(at + len, static_cast<int>(v.size())); ++i)
            v[i] = line();
      }
    }
    return v;
  }
  static std::string join(const std::vector<std::string>& v, std::string_view eol, bool finalEol) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      s += v[i];
      // An empty list gives an empty text even with finalEol set.
      if (i + 1 < v.size() || finalEol) s += eol;
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

TEST(UnifiedDiff, GnuPatchReproducesTheNewText) {
  PatchPeer patch;
  TextGen gen(20240601);
  int applied = 0;
  // The special rounds overlap. Round 0 is a multiple of 10, 17 and 23, so both its texts are
  // empty and it is skipped as equal.
  for (int round = 0; round < 160; ++round) {
    const auto oldLines = gen.lines(gen.upTo(60));
    auto newLines = gen.edit(oldLines);
    if (round % 10 == 0) newLines = gen.lines(gen.upTo(40));  // unrelated texts
    if (round % 17 == 0) newLines.clear();
    const bool crlf = round % 5 == 1;
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string oldText = TextGen::join(oldLines, eol, gen.upTo(3) != 0);
    std::string newText = TextGen::join(newLines, eol, gen.upTo(3) != 0);
    if (round % 23 == 0) oldText.clear();
    if (round % 13 == 7) newText = TextGen::join(newLines, "\r\n", true);  // line ends changed

    const DiffText d = UnifiedDiff("/p/file.txt", oldText, newText);
    ASSERT_FALSE(d.truncated);
    if (oldText == newText) {
      EXPECT_EQ(d.text, "");
      continue;
    }
    // The diff shows lines without their carriage returns, so files with
    // CR LF are judged by their lines alone.
    const bool hasCR =
        oldText.find('\r') != std::string::npos || newText.find('\r') != std::string::npos;
    std::string log;
    // The diff was made from the unstripped texts. A line whose end alone changed appears as a
    // removal and an addition of the same shown text, which patch applies to the stripped file
    // without changing it.
    const std::string got = patch.apply(hasCR ? withoutCR(oldText) : oldText, d.text, &log);
    ASSERT_EQ(got, hasCR ? withoutCR(newText) : newText) << "round " << round << "\n"
                                                         << d.text << "\n"
                                                         << log;
    EXPECT_EQ(log.find("offset"), std::string::npos) << d.text << log;
    EXPECT_EQ(log.find("fuzz"), std::string::npos) << d.text << log;
    ++applied;
  }
  // Rounds with equal texts are not counted. At most 19 of the 160 may be skipped, so the test
  // cannot pass by comparing nothing.
  EXPECT_GT(applied, 140);
}

// Texts far longer than one search window, edited all over: the windows'
// seams must still give a diff that reproduces the new text exactly.
TEST(UnifiedDiff, TextsLongerThanTheSearchWindowStillPatch) {
  PatchPeer patch;
  TextGen gen(777);
  const auto oldLines = gen.lines(static_cast<int>(kDiffWindowLines) * 4);
  auto newLines = oldLines;
  // A round removes at most 7 * 4 lines, so 60 rounds take at most 1680 of the 65,536 and the
  // insertion at 30000 below stays inside the list.
  for (int round = 0; round < 60; ++round) newLines = gen.edit(std::move(newLines));
  // A block of new lines longer than the effort limit could align in one go.
  newLines.insert(newLines.begin() + 30000, kDiffEffortLimit / 2, "inserted");
  const std::string oldText = TextGen::join(oldLines, "\n", true);
  const std::string newText = TextGen::join(newLines, "\n", true);

  const DiffText d = UnifiedDiff("/p/long.txt", oldText, newText);
  // A cut diff lacks changes, and patch could not rebuild the new text from it.
  ASSERT_FALSE(d.truncated);
  std::string log;
  EXPECT_EQ(patch.apply(oldText, d.text, &log), newText) << log;
  EXPECT_EQ(log.find("fuzz"), std::string::npos) << log;
}

}  // namespace
}  // namespace lumivar
