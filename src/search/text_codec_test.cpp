/*
 * Checks the text codec with fixed tables and with random input. Bytes go through DecodeText to
 * compare text, codec and name, and back through TextCodec::Encode to compare bytes. Line cutting
 * is checked by content, by count and by stepping a cursor. The random tests hold countNewlines
 * against std::count, and the whole and piecewise UTF-8 validators against utf8proc. Their
 * generators have fixed seeds, so a failing round comes up again on the next run. The tests share
 * nothing but one constant, so they can run in any order.
 */
#include "search/text_codec.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>

namespace lumivar {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(TextCodecTest, DecodeTable) {
  struct Case {
    // Input holding a zero byte needs the std::string constructor with a length, since a bare
    // literal would end at the first zero.
    std::string bytes;
    std::string text;
    std::string kind;
    bool bom;
    bool lossy;
    std::string name;
  } cases[] = {
      {"", "", "utf-8", false, false, "utf-8"},
      {"hello\n", "hello\n", "utf-8", false, false, "utf-8"},
      {"\xEF\xBB\xBF", "", "utf-8", true, false, "utf-8-bom"},
      {"\xEF\xBB\xBFok", "ok", "utf-8", true, false, "utf-8-bom"},
      {std::string("\xFF\xFE\x41\x00", 4), "A", "utf-16le", true, false, "utf-16le"},
      {std::string("\xFE\xFF\x00\x41", 4), "A", "utf-16be", true, false, "utf-16be"},
      {std::string("\xFF\xFE\x41\x00\x42", 5), "A", "utf-16le", true, false, "utf-16le"},
      {"\xFF\xFE", "", "utf-16le", true, false, "utf-16le"},
      // U+1F600 as a surrogate pair; an unpaired high and a lone low surrogate.
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", "utf-16le", true, false,
       "utf-16le"},
      {std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), kFFFD + "A", "utf-16le", true, false,
       "utf-16le"},
      {std::string("\xFE\xFF\xDE\x00", 4), kFFFD, "utf-16be", true, false, "utf-16be"},
      // A byte order mark is never binary, even with zero bytes after it.
      {std::string("\xEF\xBB\xBF\x00", 4), std::string("\0", 1), "utf-8", true, false, "utf-8-bom"},
      {"caf\xE9", "caf" + kFFFD, "utf-8", false, true, "unknown (not UTF-8)"},
      {"a\xE9\xE9z", "a" + kFFFD + "z", "utf-8", false, true, "unknown (not UTF-8)"},
      {"\xEF\xBB\xBF\xC3\xA9\xFF", "\xC3\xA9" + kFFFD, "utf-8", true, true, "unknown (not UTF-8)"},
      // Overlong form, encoded surrogate and a value above U+10FFFF are invalid.
      {"\xC0\xAF", kFFFD, "utf-8", false, true, "unknown (not UTF-8)"},
      {"\xED\xA0\x80x", kFFFD + "x", "utf-8", false, true, "unknown (not UTF-8)"},
      {"\xF4\x90\x80\x80", kFFFD, "utf-8", false, true, "unknown (not UTF-8)"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87", "utf-8", false, false, "utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto d = DecodeText(c.bytes);
    // Leaves the whole test on failure, because the lines below dereference d; later cases are
    // then not run.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->text, c.text);
    EXPECT_EQ(d->codec.Kind, c.kind);
    EXPECT_EQ(d->codec.BOM, c.bom);
    EXPECT_EQ(d->codec.Lossy, c.lossy);
    EXPECT_EQ(d->codec.Name(), c.name);
    // The defaulted comparison covers Kind, BOM and Lossy, so detectCodec has to find undecodable
    // bytes too; an empty optional compares unequal and fails.
    EXPECT_EQ(detectCodec(c.bytes), d->codec);
  }
}

TEST(TextCodecTest, BinaryOnlyForZeroInFirst8000Bytes) {
  std::string bytes(9000, 'a');
  bytes[8500] = '\0';
  EXPECT_TRUE(DecodeText(bytes).has_value());
  // The last index inside the window of 8000; the zero at 8500 lies beyond it and alone left the
  // bytes text.
  bytes[7999] = '\0';
  EXPECT_FALSE(DecodeText(bytes).has_value());
  // Cleared so that the zero at index 10 is the only one in the window.
  bytes[7999] = 'a';
  bytes[10] = '\0';
  EXPECT_FALSE(DecodeText(bytes).has_value());
  EXPECT_FALSE(DecodeText(std::string("\0", 1)).has_value());
  // UTF-16 without a byte order mark has zero bytes: binary.
  EXPECT_FALSE(DecodeText(std::string("A\0B\0", 4)).has_value());
}

TEST(TextCodecTest, EncodeRoundTrips) {
  // Each sample decodes without loss: the UTF-16 ones have whole units and paired surrogates.
  // Bytes replaced by U+FFFD could not come back.
  const std::vector<std::string> samples = {
      std::string("\xEF\xBB\xBF"),
      std::string("\xFF\xFE\x41\x00", 4),
      std::string("\xFE\xFF\x00\x41", 4),
      std::string("\xFF\xFE\x3D\xD8\x00\xDE\x0A\x00", 8),
      std::string("\xFE\xFF\xD8\x3D\xDE\x00\x4E\x2D", 8),
      "plain\r\ntext\n",
      "\xEF\xBB\xBFwith bom",
  };
  for (const auto& bytes : samples) {
    auto d = DecodeText(bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->codec.Encode(d->text), bytes) << testing::PrintToString(bytes);
  }
}

TEST(TextCodecTest, EncodeUTF16) {
  TextCodec le{"utf-16le", false, false};
  // U+1F600 less 0x10000 is 0xF600: its top ten bits give 0xD83D and its low ten 0xDE00, each
  // stored low byte first. With BOM false no mark precedes them.
  EXPECT_EQ(le.Encode("A\xF0\x9F\x98\x80"), std::string("A\0\x3D\xD8\x00\xDE", 6));
  TextCodec be{"utf-16be", true, false};
  EXPECT_EQ(be.Encode("A"), std::string("\xFE\xFF\0A", 4));
  // Invalid UTF-8 in the text becomes U+FFFD.
  EXPECT_EQ(be.Encode("\xFF"), std::string("\xFE\xFF\xFF\xFD", 4));
  // Lossy plays no part in encoding.
  TextCodec lossy{"utf-8", true, true};
  EXPECT_EQ(lossy.Encode("x"), "\xEF\xBB\xBFx");
}

TEST(TextCodecTest, LinesTable) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a"}},
      {"\r\n", {""}},
      {"a\r\r\n", {"a\r"}},
      {"\n\n\n", {"", "", ""}},
      {"x\ry\n", {"x\ry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto lines = Lines(c.text);
    // Lines returns views into c.text, so they are copied into strings to compare with the
    // expected list.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines);
    EXPECT_EQ(countLines(c.text), c.lines.size());
  }
}

TEST(TextCodecTest, CountNewlinesAgreesWithCount) {
  std::mt19937 rng(7);
  // 0x8A differs from a newline only in its top bit, and 0x09 and 0x0B are its neighbours: near
  // misses for a count that handles several bytes at once.
  const std::string alphabet = std::string("\n\n\x0A\x8A\x0B\x09\xFF\x00a", 9);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 39, so empty text is covered.
    std::string s(rng() % 40, '\0');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(countNewlines(s), static_cast<size_t>(std::count(s.begin(), s.end(), '\n')))
        << testing::PrintToString(s);
  }
}

TEST(TextCodecTest, LineCursorSkip) {
  LineCursor cursor("1\n2\n3\n");
  EXPECT_EQ(cursor.skip(2), 2u);
  EXPECT_EQ(cursor.next(), std::optional<std::string_view>("3"));
  // The newline after "3" ends that line and starts no empty fourth one.
  EXPECT_EQ(cursor.next(), std::nullopt);
  LineCursor short_("1\n2");
  // Only two lines exist, so skip reports 2 and not the 5 asked for.
  EXPECT_EQ(short_.skip(5), 2u);
}

// The fast validator must agree with utf8proc's decoder on every input.
TEST(TextCodecTest, ValidatorAgreesWithUtf8proc) {
  auto reference = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      utf8proc_int32_t cp;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      // utf8proc_iterate returns the bytes consumed, or a negative code for an invalid sequence;
      // stopping at zero as well keeps the loop from standing still.
      if (n <= 0) return false;
      i += static_cast<size_t>(n);
    }
    return true;
  };
  std::mt19937 rng(42);
  // Bytes biased towards the interesting lead and continuation ranges.
  const std::vector<uint8_t> pool = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                     0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                     0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // Single-byte strings alone should give about 2,800 valid rounds: one round in six has that
  // length, and 2 of the 24 pool bytes are ASCII.
  int valid = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string s(1 + rng() % 6, '\0');
    for (auto& ch : s) ch = static_cast<char>(pool[rng() % pool.size()]);
    // Put it after 16 ASCII bytes half of the time to go through the fast path.
    if (round % 2) s = std::string(17, 'x') + s;
    ASSERT_EQ(isValidUtf8(s), reference(s)) << testing::PrintToString(s);
    // Fed in pieces split anywhere, even byte by byte, the answer is the same.
    const size_t cut = rng() % (s.size() + 1);
    Utf8Validator v;
    v.feed(std::string_view(s).substr(0, cut));
    // An empty piece must leave a character that is split at the cut pending, neither dropping nor
    // rejecting it.
    v.feed("");
    v.feed(std::string_view(s).substr(cut));
    ASSERT_EQ(v.valid(), reference(s)) << testing::PrintToString(s) << " cut at " << cut;
    Utf8Validator bytewise;
    // A four-byte character arrives over four calls here, so its start has to be carried across
    // several pieces. Each view covers only the loop's own copy of the byte, which is why the
    // validator must keep bytes and not views.
    for (char c : s) bytewise.feed(std::string_view(&c, 1));
    ASSERT_EQ(bytewise.valid(), reference(s)) << testing::PrintToString(s);
    valid += reference(s);
  }
  // Without this, validators that rejected every input would agree with each other and prove
  // nothing.
  EXPECT_GT(valid, 1000);  // the pool produced valid sequences too
}

}  // namespace
}  // namespace lumivar
