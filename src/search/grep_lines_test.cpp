// The whole-text search for candidate lines must give exactly the lines that
// matching each line on its own gives.

#include <gtest/gtest.h>

#include <random>

#include "search/grep_match.h"
#include "search/grep_query.h"
#include "search/regex_span.h"
#include "search/text_codec.h"

namespace lumivar {
namespace {

// The reference result, as zero-based line numbers. Each line is matched as a text of its own, so
// \A and \z hold at the ends of every line and not just at the ends of the whole text.
std::vector<size_t> perLine(std::string_view text, const RE2& re) {
  std::vector<size_t> out;
  const auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::PartialMatch(lines[i], re)) out.push_back(i);
  }
  return out;
}

// The fixed texts cover the borders: no text, empty lines only, a missing final line feed, a
// carriage return with no line feed after it, and letters of more than one byte.
std::vector<std::string> texts() {
  std::vector<std::string> out = {
      "",
      "\n",
      "\n\n\n",
      "foo",
      "foo\n",
      "foo\r\nbar\r\n",
      "foo\r\n\r\nbar\r",
      "a\nfoo bar\n\nbaz foo\nfoo",
      "x\n\nfoo\nfoofoo\n foo \nbar\nfoo\r\nend",
      "ünïcödé foo\nÄÖÜ\nßfoo\n",
  };
  // Seeded and reduced with a plain remainder, so the texts are the same on every run.
  std::mt19937 rng(7);
  const char* const pieces[] = {"foo", "bar", " ", "\n", "\r\n", "\r", "\t", "x1", "é", "", "a.c"};
  for (int t = 0; t < 60; ++t) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    // Pieces join freely: a carriage return followed by a line feed becomes a CR LF end, and x1
    // followed by é forms a match for one of the patterns.
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    out.push_back(s);
  }
  return out;
}

TEST(GrepLines, WholeTextSearchEqualsLineByLine) {
  const char* const patterns[] = {
      "foo",        "^foo",        "foo$",        "^$",        "^",           "$",      "",
      "x*",         "\\s",         "\\s$",        "[^a-z]",    "[\\n]",       "\\n",    "\\r",
      "o\\s+b",     "(?s)foo.bar", "foo.*",       "\\bfoo\\b", "\\Bfoo",      "\\Afoo", "foo\\z",
      "(?-m)^foo",  "(?m)foo$",    "(?i)FOO|BAR", "^\\s*$",    "[[:space:]]", "\\pL+",  "é",
      ".$",         "^.",          "(?U)f.*o",    "bar|^x1",   "\\S\\r?$",    "(foo)?", "a\\.c",
      "[^\\n]*foo", "o b",         "oo",          "\t",        "x1é",         "a",      "ooo",
  };
  const std::vector<std::string> all = texts();
  for (const char* p : patterns) {
    GrepQuery q;
    RE2::Options opts;
    opts.set_log_errors(false);
    q.regex = std::make_shared<const RE2>(p, opts);
    ASSERT_TRUE(q.regex->ok()) << p;
    // Needs the pattern's text next to the compiled regex. Where it leaves wholeText null,
    // matchedLines goes line by line, so both paths are compared with the same reference.
    prepareWholeText(q, p);
    for (const std::string& t : all) {
      const std::vector<size_t> want = perLine(t, *q.regex);
      EXPECT_EQ(matchedLines(background(), t, q, false), want)
          << "pattern " << p << " text " << testing::PrintToString(t);
      const std::vector<size_t> first = matchedLines(background(), t, q, true);
      // Either list may be empty, so the first entries are compared as text, with none standing
      // for no match. Reading element 0 of an empty vector would be undefined.
      EXPECT_EQ(first.empty() ? std::string("none") : std::to_string(first[0]),
                want.empty() ? std::string("none") : std::to_string(want[0]))
          << "pattern " << p << " text " << testing::PrintToString(t);
    }
  }
}

TEST(GrepLines, AnchorsAndFlagGroupsChooseThePath) {
  struct Case {
    const char* pattern;
    bool whole;
    bool noCR;
  } cases[] = {
      {"foo", true, false},     {"^foo", true, true},     {"[^a]", true, true},
      {"\\Afoo", false, false}, {"foo\\z", false, false}, {"(?-m)^foo", false, false},
      {"(?im)x", false, false}, {"(?i)x", true, false},   {"(?P<m>x)", true, false},
  };
  // A null wholeText sends matchedLines to the line-by-line path. In a whole text \A holds only at
  // the very start, so for \Afoo a search over it would miss a later line that begins with foo.
  for (const Case& c : cases) {
    GrepQuery q;
    q.regex = std::make_shared<const RE2>(c.pattern);
    prepareWholeText(q, c.pattern);
    EXPECT_EQ(q.wholeText != nullptr, c.whole) << c.pattern;
    // The carriage return flag has a meaning only with a wholeText: it sends texts that hold a
    // carriage return line by line after all.
    if (c.whole) {
      EXPECT_EQ(q.wholeTextNeedsNoCR, c.noCR) << c.pattern;
    }
  }
}

// Searching in small pieces (lines cut, windows overlapping by the longest
// match) must give exactly the lines a search in one piece gives, with and
// without multiline, for plain strings and expressions alike.
TEST(GrepLines, PiecesGiveTheSameLines) {
  const char* const patterns[] = {
      "foo",       "^foo",
      "foo$",      "^$",
      "",          "x*",
      "\\s$",      "[^a-z]",
      "\\n",       "o\\s+b",
      "foo.bar",   "\\bfoo\\b",
      "\\Bfoo",    "\\Afoo",
      "foo\\z",    "(?i)FOO",
      "é",         "x{3}",
      "(foo)?",    "o.{2,4}?b",
      "a\\.c",     "oo",
      "x1é",       "a",
      "foo|x1",    "\\S\\r?$",
      "r$|^b",     "oo\\nb",
      "foo.*bar",  "^.",
      ".$",        "(?U)f.*o",
      "(?:x1){2}", "[[:space:]]{2}",
  };
  std::vector<std::string> all = texts();
  std::mt19937 rng(11);
  for (int t = 0; t < 20; ++t) {
    // Up to six runs of as many as 199 bytes can fall on one line, which makes lines far longer
    // than the small pieces below.
    std::string s;
    for (int i = 0; i < 6; ++i) {
      s += std::string(rng() % 200, "xéa "[rng() % 4]);
      s += std::vector<std::string>{"foo", "x1x1x1", "foo bar", "\n", "\r\n", "a.c"}[rng() % 6];
    }
    all.push_back(s);
  }
  for (const char* p : patterns) {
    for (const bool multiline : {false, true}) {
      GrepQuery q;
      q.multiline = multiline;
      // The flags let a dot cross line feeds and make ^ and $ hold at each line. They are part of
      // the text given to prepareWholeText, so it judges the expression that really runs.
      const std::string expression = (multiline ? "(?sm)" : "") + std::string(p);
      q.regex = std::make_shared<const RE2>(expression, grepRegexOptions());
      ASSERT_TRUE(q.regex->ok()) << expression;
      prepareWholeText(q, expression);
      for (const std::string& t : all) {
        q.pieceWork = kGrepPieceWork;
        // The reference is the same function at its usual piece size. Matching line by line cannot
        // serve here, because a multiline match may cover several lines.
        const std::vector<size_t> want = matchedLines(background(), t, q, false);
        // The last also sends every window longer than two pieces to a
        // worker thread, as a long bound or a long line does at full size.
        const std::pair<size_t, size_t> works[] = {
            {1, kGrepPieceWork}, {7, kGrepPieceWork}, {40, kGrepPieceWork}, {300, 600}};
        for (const auto& [work, longWork] : works) {
          // The work is divided by the size of the compiled program and is at least one byte. With
          // a size of 10, a work of 300 gives pieces of 30 bytes, and a long work of 600 sends
          // windows above 60 bytes to the long matcher.
          q.pieceWork = work;
          q.longWork = longWork;
          EXPECT_EQ(matchedLines(background(), t, q, false), want)
              << expression << " piece work " << work << " long work " << longWork << " text "
              << testing::PrintToString(t);
        }
        // Restored for the next text, whose reference search runs first; pieceWork is set again at
        // the top of the loop.
        q.longWork = 2 * kGrepPieceWork;
      }
    }
  }
}

TEST(GrepLines, LongestMatchOfAnExpression) {
  struct Case {
    const char* pattern;
    std::optional<size_t> bytes;
  } cases[] = {
      {"foo", 12},
      {"a|bcd", 12},
      {"a{2,5}", 20},
      {"(?:ab)?c", 12},
      {"(?i)x{3}", 12},
      {"\\bfoo\\b$", 12},
      {"[]a-c]{2}", 8},
      {"[[:alpha:]\\]]", 4},
      {"\\Qa*b\\E", 12},
      {"x{", 8},
      {"a{,2}", 20},
      {"\\x{41}\\x42", 8},
      {"\\pL\\p{Greek}", 8},
      {"(?P<n>ab)", 8},
      {"\\C\\C", 2},
      {"(?sm).{10}", 40},
      {"^$", 0},
      {"(?:\\b)*", 0},
      {"é\\d", 8},
      {"a*", std::nullopt},
      {"a+?", std::nullopt},
      {"(a{2})?b{3,}", std::nullopt},
      {"(a|b*)", std::nullopt},
      {"(", std::nullopt},
      {"a)", std::nullopt},
      {"[a", std::nullopt},
  };
  // The bound counts four bytes for each character, whatever its real length: a{2,5} gives 5 * 4 =
  // 20, and a|bcd takes its longest branch, 3 * 4 = 12. Only \C counts as one byte. Anchors add
  // nothing, even when repeated, and a{,2} is five literal characters. An open repetition or a
  // malformed pattern has no bound.
  for (const Case& c : cases) EXPECT_EQ(maxMatchBytes(c.pattern), c.bytes) << c.pattern;
  // RE2 takes groups nested 100000 deep; the bound is then left unknown.
  const std::string deep = std::string(100000, '(') + "a" + std::string(100000, ')');
  EXPECT_TRUE(RE2(deep).ok());
  // An unknown bound costs speed and not correctness: each window then reaches to the end of the
  // text.
  EXPECT_EQ(maxMatchBytes(deep), std::nullopt);
  // Groups add nothing to the bound, so 200 of them around one letter still give its four bytes.
  EXPECT_EQ(maxMatchBytes(std::string(200, '(') + "a" + std::string(200, ')')), 4u);
}

}  // namespace
}  // namespace lumivar
