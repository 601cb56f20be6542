/*
 * Checks the line format on fixed examples, and the window against a slow reference that has the
 * whole text at hand. Both sides of the random test format through appendNumberedLine, so that
 * test covers windowing, decoding and counting, while a format error would show only in the fixed
 * examples.
 */
#include "files/line_window.h"

#include <gtest/gtest.h>

#include <random>

#include "base/text.h"
#include "search/text_codec.h"

namespace lumivar {
namespace {

const std::string kMarker = "…[这一行太长，已截断]";

// The window computed the slow way: the whole text decoded and split.
struct Expected {
  std::string content;
  size_t end;
  size_t total;
};
// The size is tested after the append, as in the window, so both include the line that crosses it.
Expected reference(const std::string& text, size_t first, size_t limit, size_t maxBytes) {
  const std::string valid = toValidUtf8(text);
  const auto lines = Lines(valid);
  Expected e{"", first - 1, lines.size()};
  for (size_t n = first; n <= lines.size() && n - first < limit; ++n) {
    appendNumberedLine(e.content, n, lines[n - 1], 2000, kMarker);
    e.end = n;
    if (e.content.size() > maxBytes) break;
  }
  return e;
}

TEST(LineWindowTest, NumberedLine) {
  std::string out;
  appendNumberedLine(out, 7, "x", 2000, kMarker);
  appendNumberedLine(out, 1234567, "", 2000, kMarker);
  appendNumberedLine(out, 12, "ab中d", 3, "…");
  EXPECT_EQ(out, "     7\tx\n1234567\t\n    12\tab中…\n");
}

// Fed in random pieces, the window equals the one built from the whole text.
TEST(LineWindowTest, PiecesAgreeWithTheWholeText) {
  std::mt19937 rng(3);
  // Broken UTF-8 on purpose: some pieces are invalid alone, yet "\xF0\x9F\x98" followed by "\x80"
  // forms one whole character. The run of 2100 exceeds the 2000-character cut.
  const std::vector<std::string> parts = {
      "a", "\n", "\r\n", "\r", "中", "\xE9", "\xF0\x9F\x98", "\x80", "xyz", std::string(2100, 'w')};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t n = rng() % 60;
    for (size_t k = 0; k < n; ++k) text += parts[rng() % parts.size()];
    const size_t first = 1 + rng() % 8;
    const size_t limit = 1 + rng() % 10;
    // With 3000 a second long line already crosses the bound.
    const size_t maxBytes = round % 3 == 0 ? 3000 : 250000;
    LineWindow window(first, limit, maxBytes);
    for (size_t pos = 0; pos < text.size();) {
      // Pieces of 0 to 6 bytes split "\r\n" and characters, and include empty ones.
      const size_t len = std::min<size_t>(text.size() - pos, rng() % 7);
      window.feed(std::string_view(text).substr(pos, len));
      pos += len;
    }
    window.finish();
    const Expected want = reference(text, first, limit, maxBytes);
    SCOPED_TRACE(testing::PrintToString(text) + " first " + std::to_string(first) + " limit " +
                 std::to_string(limit));
    EXPECT_EQ(window.total(), want.total);
    EXPECT_EQ(window.endLine(), want.end);
    EXPECT_EQ(window.takeContent(), want.content);
  }
}

}  // namespace
}  // namespace lumivar
