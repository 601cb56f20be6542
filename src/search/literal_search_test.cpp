/*
 * Compares LiteralFinder with std::string_view::find on random texts glued together from short
 * pieces, and checks which patterns literalOf returns unchanged. The generator's seed is fixed, so
 * a failing case comes up again on the next run.
 */
#include "search/literal_search.h"

#include <gtest/gtest.h>

#include <random>

namespace lumivar {
namespace {

// Every occurrence, found one after another, as std::string_view::find
// finds them, in texts long enough for the 16-byte scan and its tail.
TEST(LiteralFinder, FindsWhatPlainFindFinds) {
  // "zq" appears only where two pieces meet. The last needle is longer than a 16-byte block and
  // the pieces hold just its beginning, so it tests near misses that must be rejected.
  const std::string needles[] = {"a",
                                 "ab",
                                 "aa",
                                 "aaa",
                                 "static",
                                 "é",
                                 "中文",
                                 "x_y",
                                 "\t",
                                 "zq",
                                 "abcdefghijklmnopq_rstuvwxyz0123456789"};
  const char* const pieces[] = {"a",  "b",  "aa", "static", "stat",
                                "é",  "中", "文", "x_y",    "\t",
                                "\n", "z",  "q",  " ",      "abcdefghijklmnopq_rst"};
  std::mt19937 rng(3);
  for (int t = 0; t < 400; ++t) {
    std::string text;
    const int n = static_cast<int>(rng() % 80);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    for (const std::string& needle : needles) {
      const LiteralFinder f(needle);
      const std::string_view view = text;
      // The random step of 1 to 7 varies how the scan lines up with the text, and from may go one
      // past the end, where npos is expected.
      for (size_t from = 0; from <= text.size() + 1; from += 1 + rng() % 7) {
        ASSERT_EQ(f.find(view, from),
                  from > view.size() ? std::string_view::npos : view.find(needle, from))
            << "needle " << needle << " from " << from << " text " << text;
      }
    }
  }
}

TEST(LiteralFinder, LiteralOfRefusesSpecialCharacters) {
  EXPECT_EQ(literalOf("kmem_cache_alloc_node"), "kmem_cache_alloc_node");
  EXPECT_EQ(literalOf("a b-c#中"), "a b-c#中");
  for (const char* p : {"a.b", "a\\b", "a+", "a*", "a?", "(a)", "a|b", "[a]", "a{2}", "^a", "a$",
                        "a\nb", "a\rb", ""}) {
    EXPECT_EQ(literalOf(p), "") << p;
  }
}

}  // namespace
}  // namespace lumivar
