#include "base/text.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <thread>
#include <vector>

namespace lumivar {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600

TEST(OneLine, Cases) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"  a\n\n b  ", 80, "a b"},
      {"", 80, "（空）"},
      {" \t\r\n\v\f ", 80, "（空）"},
      {"abcdef", 3, "ab…"},
      {"abc", 3, "ab…"},
      {"ab", 3, "ab"},
      {"ab   ", 3, "ab"},
      {"abc", 1, "…"},
      {"abc", 0, "…"},
      {"a b c d", 5, "a b …"},   // the space counts
      {"a\x01z", 80, "a\x01z"},  // controls are ordinary characters
      // Unicode white space outside ASCII joins runs
      {"a\u3000\u00A0b\u2028\u2029c\u0085d\u1680\u200A\u202F\u205Fe", 80, "a b c d e"},
      // format characters vanish without ending a run of white space
      {"a\u200Bb", 80, "ab"},
      {"a \u200B b", 80, "a b"},
      {"\uFEFF\u202Ex\u2066", 80, "x"},
      {"\u200B\u200D", 80, "（空）"},
      {"a\U000E0001b", 80, "ab"},
      {"\u200Bab\u200Bcd", 3, "ab…"},  // dropped characters are not counted
      // U+200B is a format character, U+180E too; neither is white space
      {"a\u180Eb", 80, "ab"},
      // emoji and CJK count as one character each
      {kEmoji + kEmoji + kEmoji, 3, kEmoji + kEmoji + "…"},
      {kEmoji + kEmoji, 3, kEmoji + kEmoji},
      {"中文 测试", 4, "中文 …"},
      // each invalid byte is one U+FFFD
      {"a\xFF"
       "b",
       80, "a" + kFFFD + "b"},
      {"\xC0\xAF", 80, kFFFD + kFFFD},              // overlong
      {"\xED\xA0\x80", 80, kFFFD + kFFFD + kFFFD},  // surrogate
      {"x\xE4\xB8", 80, "x" + kFFFD + kFFFD},       // cut short
      {"\xFF\xFF\xFF\xFF", 3, kFFFD + kFFFD + "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneLine(c.text, c.max), c.want) << "text " << c.text << " max " << c.max;
  }
}

TEST(OneLine, LongInputStopsAtMax) {
  std::string text(1 << 20, 'x');
  text[5] = ' ';
  std::string got = OneLine(text, 100);
  EXPECT_EQ(got, "xxxxx " + std::string(93, 'x') + "…");
  // A walk of the whole text also works when max is beyond it.
  EXPECT_EQ(OneLine(text, SIZE_MAX).size(), text.size());
}

TEST(EchoText, OneBoundedLine) {
  const std::string huge(1 << 20, 'n');
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"mac_foo", "mac_foo"},
      {"", ""},  // empty stays empty, not "（空）"
      {"x\n2026-01-01 00:00:00 agent stopped: auth", "x 2026-01-01 00:00:00 agent stopped: auth"},
      {"a\r\nb\u2028c", "a b c"},
      {std::string(kEchoMax - 1, 'a'), std::string(kEchoMax - 1, 'a')},
      {std::string(kEchoMax, 'a'), std::string(kEchoMax - 1, 'a') + "…"},
      {huge + "\nforged", std::string(kEchoMax - 1, 'n') + "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(echoText(c.text), c.want) << c.text.substr(0, 60);
  }
}

// The plain walk, one character at a time, over a small alphabet whose
// classes are known; OneLine's block-wise walk must agree with it.
std::string referenceOneLine(const std::vector<std::pair<std::string, char>>& chars, size_t max) {
  std::vector<std::string> out;
  bool prevWhite = false;
  for (const auto& [bytes, cls] : chars) {
    if (cls == 'w') {
      if (!prevWhite && !out.empty()) out.push_back(" ");
      prevWhite = true;
    } else if (cls == 'o') {
      out.push_back(bytes == "\xFF" ? kFFFD : bytes);
      prevWhite = false;
      if (out.size() >= max) break;
    }
  }
  if (!out.empty() && out.back() == " ") out.pop_back();
  if (out.size() >= max) {
    out.resize(max - 1);
    out.push_back("…");
  }
  std::string s;
  for (const auto& c : out) s += c;
  return s.empty() ? "（空）" : s;
}

TEST(OneLine, AgreesWithACharacterByCharacterWalk) {
  const std::pair<std::string, char> alphabet[] = {
      {"a", 'o'},      {"Z", 'o'},      {" ", 'w'},  {"\n", 'w'},   {"\t", 'w'},   {"\u3000", 'w'},
      {"\u200B", 'f'}, {"\uFEFF", 'f'}, {"中", 'o'}, {kEmoji, 'o'}, {"\xFF", 'o'},
  };
  std::mt19937 rng(1);
  for (int round = 0; round < 3000; ++round) {
    // Mostly short texts; some long enough to span several output blocks.
    const size_t len = round % 300 == 0 ? 40000 : rng() % 40;
    const bool asciiHeavy = round % 2 == 0;
    std::vector<std::pair<std::string, char>> chars;
    std::string text;
    for (size_t k = 0; k < len; ++k) {
      const auto& ch = alphabet[asciiHeavy && rng() % 4 ? rng() % 5 : rng() % std::size(alphabet)];
      chars.push_back(ch);
      text += ch.first;
    }
    const size_t max = round % 300 == 0 ? 20000 + rng() % 20000 : 1 + rng() % 12;
    ASSERT_EQ(OneLine(text, max), referenceOneLine(chars, max)) << "round " << round;
  }
}

TEST(ValidUtf8, RunsOfInvalidBytesBecomeOneReplacement) {
  EXPECT_EQ(toValidUtf8("a\xFF\xFE"
                        "b"),
            "a" + kFFFD + "b");
  EXPECT_EQ(toValidUtf8("\xFF中\x80\x80"), kFFFD + "中" + kFFFD);
  EXPECT_EQ(toValidUtf8("\xE4\xB8"), kFFFD);
  EXPECT_EQ(toValidUtf8("plain ascii that is longer than eight"),
            "plain ascii that is longer than eight");
  EXPECT_EQ(toValidUtf8(kEmoji), kEmoji);
}

TEST(HeadTailBuffer, KeepsTheEndsAndReplacesWhatIsNotUTF8) {
  struct Case {
    size_t head, tail;
    std::vector<std::string> writes;
    std::string wantHead, wantTail;
    int64_t dropped;
  };
  const Case cases[] = {
      // only a tail
      {0, 8, {"0123456789"}, "", "23456789", 2},
      {0, 8, {"0123456789", "ab"}, "", "456789ab", 4},
      {0, 8, {"short"}, "", "short", 0},
      // the cut through "é" and the stray byte after it are one invalid run
      {0, 5, {"x\u00e9\xFF", "abc"}, "", kFFFD + "abc", 2},
      {0,
       5,
       {"x\u00e9\xFF"
        "abc",
        "\u00e9"},
       "",
       "abc\u00e9",
       4},
      {0, 5, {"abc\u00e9", "wxyz"}, "", kFFFD + "wxyz", 4},
      // only a head: the character the limit cuts leaves one replacement
      {5, 0, {"abcd\u00e9 more"}, "abcd" + kFFFD, "", 6},
      {5,
       0,
       {"ok\xFF\xFE"
        "x"},
       "ok" + kFFFD + "x",
       "",
       0},
      {5, 0, {"ab", "cd", "ef"}, "abcde", "", 1},
      // head and tail next to each other: a character across them stays whole
      {2, 8, {"a\u4e2db"}, "a", "\u4e2db", 0},
      // bytes dropped between them: each side shows its cut character
      {2, 2, {"a\u4e2d\u4e2db"}, "a" + kFFFD, kFFFD + "b", 4},
      {0, 0, {"anything"}, "", "", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writes.front());
    HeadTailBuffer b(c.head, c.tail);
    for (const std::string& w : c.writes) EXPECT_EQ(b.Write(w), w.size());
    const HeadTailBuffer::Kept kept = b.Result();
    EXPECT_EQ(kept.head, c.wantHead);
    EXPECT_EQ(kept.tail, c.wantTail);
    EXPECT_EQ(kept.dropped, c.dropped);
    EXPECT_EQ(b.Text(), c.wantHead + c.wantTail);
  }
}

TEST(BoundedText, Cases) {
  struct Case {
    size_t half;
    std::string input;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {2, "abcdefghij", "ab\n…[中间省略 6 个字符]…\nij", true},
      {2, "abcd", "abcd", false},
      {2, "abcde", "ab\n…[中间省略 1 个字符]…\nde", true},
      {2, "", "", false},
      // bytes dropped from the tail: 30 bytes keep 8 + 16, drop 6
      {2, "abcdefghijklmnopqrstuvwxyz0123", "ab\n…[中间省略 约 23 个字符]…\n23", true},
      {2, kEmoji + kEmoji + kEmoji + kEmoji + kEmoji,
       kEmoji + kEmoji + "\n…[中间省略 1 个字符]…\n" + kEmoji + kEmoji, true},
      // a character split between head and tail stays whole
      {2, "中中中", "中中中", false},
      {2, "a中中中", "a中中中", false},
      // invalid bytes become one replacement per run
      {2,
       "\xFF\xFF\xFF"
       "abc",
       kFFFD + "abc", false},
      {1,
       "ab\xFF\xFF\xFF\xFF\xFF\xFF"
       "cd",
       "a\n…[中间省略 4 个字符]…\nd", true},
  };
  for (const Case& c : cases) {
    BoundedText b(c.half);
    EXPECT_EQ(b.Write(c.input), c.input.size());
    auto r = b.Result();
    EXPECT_EQ(r.text, c.want) << c.input;
    EXPECT_EQ(r.truncated, c.truncated) << c.input;
  }
}

// However the input is cut into writes, the kept ends and the count agree.
TEST(BoundedText, ChunkingDoesNotChangeTheResult) {
  const size_t h = 50;
  std::string input;
  for (int i = 0; i < 5000; ++i) input.push_back(static_cast<char>('a' + i % 26));
  for (size_t len : {size_t{100}, size_t{600}, size_t{1200}, input.size()}) {
    std::string text = input.substr(0, len);
    std::string want;
    if (len <= 2 * h) {
      want = text;
    } else if (len <= 12 * h) {
      want = text.substr(0, h) + "\n…[中间省略 " + std::to_string(len - 2 * h) + " 个字符]…\n" +
             text.substr(len - h);
    } else {
      // head keeps 4h bytes, tail 8h; the count is c + dropped/2
      size_t dropped = len - 12 * h;
      want = text.substr(0, h) + "\n…[中间省略 约 " + std::to_string(10 * h + dropped / 2) +
             " 个字符]…\n" + text.substr(len - h);
    }
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{399}, size_t{401}, len}) {
      BoundedText b(h);
      for (size_t i = 0; i < len; i += chunk) b.Write(std::string_view(text).substr(i, chunk));
      EXPECT_EQ(b.Result().text, want) << "len " << len << " chunk " << chunk;
    }
  }
}

TEST(BoundedText, ConcurrentWritersKeepEachWriteWhole) {
  const int kLines = 2000;
  const std::string lineA = "aaaaaaaaaaaaaaaaaaa\n";
  const std::string lineB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n";
  const size_t total = kLines * (lineA.size() + lineB.size());
  BoundedText b(total);  // large enough to keep everything
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(b.Result().truncated);
  });
  std::thread wa([&] {
    for (int i = 0; i < kLines; ++i) b.Write(lineA);
  });
  std::thread wb([&] {
    for (int i = 0; i < kLines; ++i) b.Write(lineB);
  });
  wa.join();
  wb.join();
  reader.join();
  auto r = b.Result();
  EXPECT_FALSE(r.truncated);
  ASSERT_EQ(r.text.size(), total);
  int a = 0, bl = 0;
  size_t start = 0;
  while (start < r.text.size()) {
    size_t end = r.text.find('\n', start) + 1;
    std::string line = r.text.substr(start, end - start);
    if (line == lineA) {
      ++a;
    } else if (line == lineB) {
      ++bl;
    } else {
      ADD_FAILURE() << "torn line " << line;
      break;
    }
    start = end;
  }
  EXPECT_EQ(a, kLines);
  EXPECT_EQ(bl, kLines);
}

TEST(WhiteSpace, UnicodeWhiteSpace) {
  for (int32_t cp : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x2003, 0x2028, 0x3000}) {
    EXPECT_TRUE(isUnicodeWhiteSpace(cp)) << std::hex << cp;
  }
  for (int32_t cp : {int32_t{'a'}, 0x200B, 0xFEFF, -1})
    EXPECT_FALSE(isUnicodeWhiteSpace(cp)) << std::hex << cp;
  // The table is the property: controls 9-D and U+0085 plus the separators.
  for (int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const auto cat = utf8proc_category(cp);
    const bool want = (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cat == UTF8PROC_CATEGORY_ZS ||
                      cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
    ASSERT_EQ(isUnicodeWhiteSpace(cp), want) << std::hex << cp;
  }
}

TEST(WhiteSpace, Trims) {
  struct Case {
    std::string_view in, unicode, ascii;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"\u3000 a b\u00a0\n", "a b", "\u3000 a b\u00a0"},
      {"\xFF x \xFF", "\xFF x \xFF", "\xFF x \xFF"},
      {"\u200b x", "\u200b x", "\u200b x"},     // zero width space is no white space
      {"x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},  // a cut character stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimUnicodeWhiteSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(trimAsciiSpace(c.in), c.ascii) << c.in;
  }
}

TEST(Trim, DropsTheNamedBytesAtEitherEnd) {
  struct Case {
    std::string_view in, chars, front, back, both;
  } cases[] = {
      {"", " ", "", "", ""},
      {"  ", " ", "", "", ""},
      {" \t a b \r\n", " \t", "a b \r\n", " \t a b \r\n", "a b \r\n"},
      {"\"'x'\"", "\"'", "x'\"", "\"'x", "x"},
      {"abc", "", "abc", "abc", "abc"},
      {"\v x \v", " ", "\v x \v", "\v x \v", "\v x \v"},  // only the named bytes go
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimFront(c.in, c.chars), c.front);
    EXPECT_EQ(trimBack(c.in, c.chars), c.back);
    EXPECT_EQ(trim(c.in, c.chars), c.both);
  }
}

TEST(Token, LengthAndCharacterSet) {
  struct Case {
    std::string_view text;
    size_t min, max;
    std::string_view punctuation;
    bool want;
  } cases[] = {
      {"abc_XYZ-09", 1, 128, kTokenPunctuation, true},
      {"", 1, 128, kTokenPunctuation, false},
      {"", 0, 128, kTokenPunctuation, true},
      {"abcd", 5, 128, kTokenPunctuation, false},
      {"abcde", 5, 5, kTokenPunctuation, true},
      {"abcdef", 5, 5, kTokenPunctuation, false},
      {"a.b", 1, 128, kTokenPunctuation, false},
      {"a.b", 1, 128, "_.-", true},
      {"a-b", 1, 128, "_", false},
      {"a b", 1, 128, kTokenPunctuation, false},
      {std::string_view("a\0b", 3), 1, 128, kTokenPunctuation, false},
      {"\u00e9t\u00e9", 1, 128, kTokenPunctuation, false},  // letters outside ASCII are not
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isToken(c.text, c.min, c.max, c.punctuation), c.want)
        << c.text << " " << c.min << ".." << c.max << " " << c.punctuation;
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(asciiEqualFold("Local_CAP", "local_cap"));
  EXPECT_FALSE(asciiEqualFold("local_cap", "local_ca"));
  EXPECT_FALSE(asciiEqualFold("\u00c4", "\u00e4"));
  EXPECT_FALSE(asciiEqualFold("@", "`"));  // 0x40 and 0x60 differ by the case bit
  EXPECT_EQ(asciiLower('Z'), 'z');
  EXPECT_EQ(asciiLower('['), '[');
  EXPECT_EQ(asciiLower('\xC4'), '\xC4');
}

}  // namespace
}  // namespace lumivar
