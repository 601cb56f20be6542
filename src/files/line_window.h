#pragma once
// Numbered lines as the tools show them ("     7\tline\n"), and a window over
// the lines of a text that arrives in pieces, so that a large file is
// numbered in one pass without being split into lines or kept whole.
//
// Plain values; one thread at a time. Nothing blocks.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivar {

// Appends the number right-aligned in six characters (longer numbers in
// full), a tab, the line cut to its first maxChars characters followed by
// marker when it is longer, and a line feed. The line must be valid UTF-8.
void appendNumberedLine(std::string& out, size_t number, std::string_view line, size_t maxChars,
                        std::string_view marker);

// Lines cut as Lines (text_codec.h) cuts them. Keeps the lines from number
// first on, at most limit of them, stopping after the line that takes the
// content beyond maxContentBytes; counts every line. Invalid UTF-8 in a kept
// line shows as U+FFFD, as it would after decoding the whole text.
class LineWindow {
 public:
  static constexpr size_t kMaxLineChars = 2000;
  static constexpr size_t kMaxContentBytes = 250000;

  LineWindow(size_t first, size_t limit, size_t maxContentBytes = kMaxContentBytes);

  void feed(std::string_view piece);
  // After the last piece.
  void finish();

  // Valid after finish.
  size_t total() const { return total_; }
  // Number of the last line kept; first - 1 when none was.
  size_t endLine() const { return end_; }
  std::string takeContent() { return std::move(content_); }

 private:
  bool keeping() const { return !full_ && line_ >= first_ && line_ - first_ < limit_; }
  void keep(std::string_view line);

  const size_t first_;
  const size_t limit_;
  const size_t maxContentBytes_;
  size_t line_ = 1;       // the line being scanned
  bool midLine_ = false;  // some of it has been seen
  std::string partial_;   // what has been seen of it, while it is kept
  bool full_ = false;
  std::string content_;
  size_t end_;
  size_t total_ = 0;
};

}  // namespace lumivar
