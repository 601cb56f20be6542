#include "search/grep_match.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/errors.h"
#include "base/path_text.h"
#include "search/long_match.h"
#include "search/text_codec.h"

namespace lumivar {

namespace {

std::atomic<uint64_t> searchesBegun{0};

// The line cut to its first kGrepMaxLineChars characters, marked when cut.
void appendShown(std::string& out, std::string_view line) {
  size_t pos = 0;
  size_t chars = 0;
  while (pos < line.size() && chars < kGrepMaxLineChars) {
    pos += utf8Length(static_cast<unsigned char>(line[pos]));
    ++chars;
  }
  if (pos >= line.size()) {
    out += line;
  } else {
    out += line.substr(0, pos);
    out += "…";
  }
}

std::string outputLine(const std::string& path, bool matched, size_t index, std::string_view line,
                       bool numbers) {
  const char sep = matched ? ':' : '-';
  std::string s = path;
  s += sep;
  if (numbers) {
    s += std::to_string(index + 1);
    s += sep;
  }
  appendShown(s, line);
  return s;
}

// Counts the bytes searched and checks the context after every piece of
// them, so that a search ends soon after it is cancelled.
class Pacer {
 public:
  Pacer(const ContextPtr& ctx, size_t piece, size_t longBytes, std::string_view whole)
      : ctx_(*ctx), piece_(piece), longBytes_(longBytes), long_(ctx, whole) {}
  void operator()(size_t searched) {
    used_ += searched;
    if (used_ < piece_) return;
    used_ = 0;
    if (ctx_.done()) throw Cancelled();
  }

  // One search of text[from, to). A window is a piece plus the longest
  // match, which may be far more than a piece: a bound of 100000 bytes takes
  // a slow expression half a minute. Such a window (and one of an expression
  // without a bound, over a long line or a whole text) runs where a
  // cancelled search can leave it at once (see LongMatcher).
  bool match(const std::shared_ptr<const RE2>& re, std::string_view text, size_t from, size_t to,
             re2::StringPiece* m) {
    if (to - from <= longBytes_) return re->Match(text, from, to, RE2::UNANCHORED, m, m ? 1 : 0);
    return long_.match(re, text, from, to, m);
  }

 private:
  const Context& ctx_;
  size_t piece_;
  size_t longBytes_;
  size_t used_ = 0;
  LongMatcher long_;
};

// Bytes of text one call of a matcher may take, given its cost per byte.
size_t pieceBytes(const GrepQuery& q, size_t costPerByte) {
  return std::max<size_t>(1, q.pieceWork / std::max<size_t>(1, costPerByte));
}

// The end of a window from `from` in a text of n bytes: `piece` bytes for
// matches to start in, and `span` more for them to end in.
size_t windowEnd(size_t n, size_t from, size_t piece, std::optional<size_t> span) {
  if (!span || n - from <= piece || n - from - piece <= *span) return n;
  return from + piece + *span;
}

// The distance between the starts of windows that overlap by span: windows
// at least twice the span, so that the overlap searched twice costs at most
// as much as the text itself.
size_t windowStep(size_t piece, std::optional<size_t> span) {
  return span ? std::max(piece, *span) : piece;
}

// Whether the expression matches somewhere in the line, whose ends are the
// text's ends for its anchors. A long line is searched in windows that start
// a piece apart: every match that starts in one fits in it.
bool lineMatches(std::string_view line, const std::shared_ptr<const RE2>& re, size_t piece,
                 std::optional<size_t> span, Pacer& pace) {
  piece = windowStep(piece, span);
  for (size_t from = 0;; from += piece) {
    const size_t to = windowEnd(line.size(), from, piece, span);
    const bool found = pace.match(re, line, from, to, nullptr);
    pace(to - from);
    if (found) return true;
    if (to == line.size()) return false;
  }
}

// The next match at or after pos, searched in windows as lineMatches does:
// the first match in a window is the first in the text when it starts in the
// window's first piece, since every match starting there fits in it.
bool nextMatch(std::string_view text, size_t pos, const std::shared_ptr<const RE2>& re,
               size_t piece, std::optional<size_t> span, Pacer& pace, re2::StringPiece& m) {
  piece = windowStep(piece, span);
  for (size_t from = pos;; from += piece) {
    const size_t to = windowEnd(text.size(), from, piece, span);
    const bool found = pace.match(re, text, from, to, &m);
    const size_t start = found ? static_cast<size_t>(m.data() - text.data()) : to;
    pace((found ? start + m.size() : to) - from);
    if (found && (to == text.size() || start - from < piece)) return true;
    if (to == text.size()) return false;
  }
}

// Lines matched by a search over the whole text; the text has LF line ends.
std::vector<size_t> multilineMatches(std::string_view text, size_t lineCount, const GrepQuery& q,
                                     size_t piece, Pacer& pace) {
  const std::shared_ptr<const RE2>& re = q.regex;
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  std::vector<char> marked(lineCount, 0);
  auto mark = [&](size_t from, size_t to) {
    for (size_t l = from; l <= to && l < lineCount; ++l) marked[l] = 1;
  };
  size_t pos = 0;
  std::optional<size_t> prevEnd;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!nextMatch(text, pos, re, piece, q.maxMatchBytes, pace, m)) break;
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t end = start + m.size();
    if (m.empty()) {
      // An empty match right where the previous match ended is not a new one.
      if (!prevEnd || *prevEnd != start) mark(lineAt(starts, start), lineAt(starts, start));
      if (start >= text.size()) break;
      pos = start + utf8Length(static_cast<unsigned char>(text[start]));
    } else {
      mark(lineAt(starts, start), lineAt(starts, end - 1));
      pos = end;
    }
    prevEnd = end;
  }
  std::vector<size_t> lines;
  for (size_t l = 0; l < lineCount; ++l) {
    if (marked[l]) lines.push_back(l);
  }
  return lines;
}

// Lines holding the plain string: lines are cut at line feeds and the string
// holds none, so a line matches exactly when the string starts in it.
std::vector<size_t> literalMatches(std::string_view text, const LiteralFinder& finder,
                                   bool firstOnly, size_t piece, Pacer& pace) {
  std::vector<size_t> matched;
  const size_t len = finder.needle().size();
  size_t line = 0;
  size_t counted = 0;  // text before this offset has its line feeds in line
  for (size_t from = 0; from < text.size();) {
    // Every occurrence that starts in the piece fits in the window. A string
    // longer than a piece is scanned again in each window, which costs
    // little next to comparing it at every place.
    const size_t to = windowEnd(text.size(), from, piece, len - 1);
    const size_t at = finder.find(text.substr(0, to), from);
    pace((at == std::string_view::npos ? to : at + len) - from);
    if (at == std::string_view::npos) {
      if (to == text.size()) break;
      from = to - (len - 1);
      continue;
    }
    line += countNewlines(text.substr(counted, at - counted));
    matched.push_back(line);
    if (firstOnly) break;
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    ++line;
    counted = end + 1;
    from = counted;
  }
  return matched;
}

// Where the piece that starts at the line start pos ends: after the whole
// lines that fit in `piece` bytes, or after the one line at pos when it is
// longer.
size_t pieceEnd(std::string_view text, size_t pos, size_t piece) {
  if (text.size() - pos <= piece) return text.size();
  const size_t nl = text.substr(pos, piece).rfind('\n');
  if (nl != std::string_view::npos) return pos + nl + 1;
  const size_t next = text.find('\n', pos + piece);
  return next == std::string_view::npos ? text.size() : next + 1;
}

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The matched lines and their context, in line order.
void appendContent(const std::string& path, const std::vector<std::string_view>& lines,
                   const std::vector<size_t>& matched, const GrepQuery& q,
                   std::vector<std::string>& out) {
  const size_t n = lines.size();
  size_t next = 0;  // first line not yet shown
  bool shownAny = false;
  size_t k = 0;  // matched[k] is the first match not below the line being shown
  for (size_t m : matched) {
    const size_t lo = std::max(m >= static_cast<size_t>(q.before) ? m - q.before : 0, next);
    const size_t hi = std::min(m + static_cast<size_t>(q.after), n - 1);
    for (size_t j = lo; j <= hi; ++j) {
      if (shownAny && j > next) out.emplace_back("--");
      while (k < matched.size() && matched[k] < j) ++k;
      const bool isMatch = k < matched.size() && matched[k] == j;
      out.push_back(outputLine(path, isMatch, j, lines[j], q.numbers));
      shownAny = true;
      next = j + 1;
    }
  }
}

}  // namespace

size_t lineAt(const std::vector<size_t>& starts, size_t offset) {
  const auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  return it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin()) - 1;
}

bool searchFile(const ContextPtr& ctx, const std::string& path, std::string_view text,
                const GrepQuery& q, std::vector<std::string>& out) {
  std::string unixText;
  if (q.multiline && text.find("\r\n") != std::string_view::npos) {
    unixText.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      unixText += text[i];
    }
    text = unixText;
  }
  const std::vector<size_t> matched =
      matchedLines(ctx, text, q, q.mode == GrepMode::filesWithMatches);
  if (matched.empty()) return false;
  if (q.mode == GrepMode::count) {
    out.push_back(path + ":" + std::to_string(matched.size()));
  } else if (q.mode == GrepMode::content) {
    appendContent(path, Lines(text), matched, q, out);
  }
  return true;
}

uint64_t grepSearchesBegun() { return searchesBegun.load(std::memory_order_relaxed); }

std::vector<size_t> matchedLines(const ContextPtr& ctx, std::string_view text, const GrepQuery& q,
                                 bool firstOnly) {
  searchesBegun.fetch_add(1, std::memory_order_relaxed);
  if (q.literal) {
    const size_t piece = pieceBytes(q, q.literal->needle().size());
    Pacer pace(ctx, piece, SIZE_MAX, text);  // a literal is found in pieces only
    return literalMatches(text, *q.literal, firstOnly, piece, pace);
  }
  const size_t cost = static_cast<size_t>(std::max(1, q.regex->ProgramSize()));
  const size_t piece = pieceBytes(q, cost);
  Pacer pace(ctx, piece, std::max<size_t>(1, q.longWork / cost), text);
  std::vector<size_t> matched;
  if (q.multiline) {
    matched = multilineMatches(text, countLines(text), q, piece, pace);
    if (firstOnly && matched.size() > 1) matched.erase(matched.begin() + 1, matched.end());
    return matched;
  }
  const bool whole =
      q.wholeText && !(q.wholeTextNeedsNoCR && text.find('\r') != std::string_view::npos);
  if (!whole) {
    const std::vector<std::string_view> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lineMatches(lines[i], q.regex, piece, q.maxMatchBytes, pace)) continue;
      matched.push_back(i);
      if (firstOnly) break;
    }
    return matched;
  }
  // One search over a piece of whole lines finds the next line that may
  // match; that line alone decides, and the search goes on from the line
  // after it. Any line that matches on its own also matches in place, so
  // none is missed. A line longer than a piece is searched on its own.
  const size_t wholePiece = pieceBytes(q, static_cast<size_t>(q.wholeText->ProgramSize()));
  size_t pos = 0;   // start of the line the search continues from
  size_t line = 0;  // its index
  size_t end = 0;   // end of the piece being searched
  while (pos < text.size()) {
    if (pos >= end) {
      end = pieceEnd(text, pos, wholePiece);
      const size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos || nl + 1 >= end) {
        // The piece is one line: no need to look for a candidate in it.
        if (lineMatches(
                withoutCR(text.substr(pos, (nl == std::string_view::npos ? end : nl) - pos)),
                q.regex, piece, q.maxMatchBytes, pace)) {
          matched.push_back(line);
          if (firstOnly) break;
        }
        pos = end;
        ++line;
        continue;
      }
    }
    re2::StringPiece m;
    if (!q.wholeText->Match(text, pos, end, RE2::UNANCHORED, &m, 1)) {
      if (end == text.size()) break;
      pace(end - pos);
      line += countNewlines(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const size_t at = static_cast<size_t>(m.data() - text.data());
    pace(at - pos);
    const size_t lineStart = [&] {
      const size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
      return nl == std::string_view::npos || nl < pos ? pos : nl + 1;
    }();
    line += static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(pos),
                                           text.begin() + static_cast<ptrdiff_t>(lineStart), '\n'));
    if (lineStart >= end) {  // nothing in this piece but the start of the next line
      pos = end;
      continue;
    }
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    if (lineMatches(withoutCR(text.substr(lineStart, lineEnd - lineStart)), q.regex, piece,
                    q.maxMatchBytes, pace)) {
      matched.push_back(line);
      if (firstOnly) break;
    }
    pos = lineEnd + 1;
    ++line;
  }
  return matched;
}

}  // namespace lumivar
