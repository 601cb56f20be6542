/*
 * Formats numbered lines and picks a window of them out of a text fed in pieces. feed looks for
 * line feeds, gathers a wanted line in partial_ until its end arrives, and hands it to keep, which
 * repairs and formats it; other lines only move the count. Pieces must come in order, and finish
 * must follow the last one, since it settles an unterminated line and the total.
 */
#include "files/line_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/text.h"
#include "search/text_codec.h"

namespace lumivar {

namespace {

constexpr std::string_view kCutMarker = "…[这一行太长，已截断]";

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the first max characters, or nullopt when there are no more.
std::optional<size_t> cutPoint(std::string_view line, size_t max) {
  if (line.size() <= max) return std::nullopt;  // never more characters than bytes
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Only the first byte of a character is counted, so a cut never splits one. For "ab中d" and max
    // 3, characters start at 0, 1, 2 and 5, and the result is 5.
    if (!isContinuation(line[i]) && chars++ == max) return i;
  }
  return std::nullopt;
}

}  // namespace

void appendNumberedLine(std::string& out, size_t number, std::string_view line, size_t maxChars,
                        std::string_view marker) {
  fmt::format_to(std::back_inserter(out), "{:>6}\t", number);
  if (const auto cut = cutPoint(line, maxChars)) {
    out.append(line.substr(0, *cut));
    out.append(marker);
  } else {
    out.append(line);
  }
  out += '\n';
}

LineWindow::LineWindow(size_t first, size_t limit, size_t maxContentBytes)
    : first_(std::max<size_t>(first, 1)),
      limit_(limit),
      maxContentBytes_(maxContentBytes),
      end_(first_ - 1) {}

void LineWindow::feed(std::string_view piece) {
  while (!piece.empty()) {
    // Keeping cannot resume from here, because line_ only grows and full_ is never reset, so the
    // rest needs no line-by-line scan.
    if (line_ >= first_ && !keeping()) {
      // Past the window: only count.
      line_ += countNewlines(piece);
      midLine_ = piece.back() != '\n';
      return;
    }
    const void* nl = std::memchr(piece.data(), '\n', piece.size());
    const size_t len =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - piece.data()) : piece.size();
    if (keeping()) partial_.append(piece.substr(0, len));
    if (!nl) {
      midLine_ = true;
      return;
    }
    if (keeping()) {
      keep(partial_);
      partial_.clear();
    }
    ++line_;
    midLine_ = false;
    piece.remove_prefix(len + 1);
  }
}

// "a\nb" leaves line_ at 2 in mid-line, total 2; "a\n" leaves it at 2 with nothing seen, total 1;
// an empty text gives 0.
void LineWindow::finish() {
  if (midLine_) {
    if (keeping()) keep(partial_);
    partial_.clear();
    total_ = line_;
  } else {
    total_ = line_ - 1;
  }
}

void LineWindow::keep(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (isValidUtf8(line)) {
    appendNumberedLine(content_, line_, line, kMaxLineChars, kCutMarker);
  } else {
    appendNumberedLine(content_, line_, toValidUtf8(line), kMaxLineChars, kCutMarker);
  }
  end_ = line_;
  // Tested after appending, so the line that crosses the bound is kept in full.
  if (content_.size() > maxContentBytes_) full_ = true;
}

}  // namespace lumivar
