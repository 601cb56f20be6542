#include "files/grep_match.h"

#include <algorithm>
#include <optional>

#include "base/path_text.h"
#include "files/text_codec.h"

namespace lumivar {

namespace {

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

// Lines matched by a search over the whole text; the text has LF line ends.
std::vector<size_t> multilineMatches(std::string_view text, size_t lineCount, const RE2& re) {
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
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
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

bool searchFile(const std::string& path, std::string_view text, const GrepQuery& q,
                std::vector<std::string>& out) {
  std::string unixText;
  if (q.multiline && text.find("\r\n") != std::string_view::npos) {
    unixText.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      unixText += text[i];
    }
    text = unixText;
  }
  const std::vector<size_t> matched = matchedLines(text, q, q.mode == GrepMode::filesWithMatches);
  if (matched.empty()) return false;
  if (q.mode == GrepMode::count) {
    out.push_back(path + ":" + std::to_string(matched.size()));
  } else if (q.mode == GrepMode::content) {
    appendContent(path, Lines(text), matched, q, out);
  }
  return true;
}

std::vector<size_t> matchedLines(std::string_view text, const GrepQuery& q, bool firstOnly) {
  std::vector<size_t> matched;
  if (q.multiline) {
    matched = multilineMatches(text, countLines(text), *q.regex);
    if (firstOnly && matched.size() > 1) matched.erase(matched.begin() + 1, matched.end());
    return matched;
  }
  if (q.literal) {
    // Lines are cut at line feeds and the string holds none: a line matches
    // exactly when the string starts in it.
    size_t line = 0;
    size_t counted = 0;  // text before this offset has its line feeds in line
    for (size_t at = q.literal->find(text); at != std::string_view::npos;) {
      line += countNewlines(text.substr(counted, at - counted));
      matched.push_back(line);
      if (firstOnly) break;
      const size_t end = text.find('\n', at);
      if (end == std::string_view::npos) break;
      ++line;
      counted = end + 1;
      at = q.literal->find(text, counted);
    }
    return matched;
  }
  const bool whole =
      q.wholeText && !(q.wholeTextNeedsNoCR && text.find('\r') != std::string_view::npos);
  if (!whole) {
    const std::vector<std::string_view> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!RE2::PartialMatch(lines[i], *q.regex)) continue;
      matched.push_back(i);
      if (firstOnly) break;
    }
    return matched;
  }
  // One search over the text finds the next line that may match; that line
  // alone decides, and the search goes on from the line after it. Any line
  // that matches on its own also matches in place, so none is missed.
  size_t pos = 0;   // start of the line the search continues from
  size_t line = 0;  // its index
  while (pos < text.size()) {
    re2::StringPiece m;
    if (!q.wholeText->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t at = static_cast<size_t>(m.data() - text.data());
    const size_t lineStart = [&] {
      const size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
      return nl == std::string_view::npos || nl < pos ? pos : nl + 1;
    }();
    line += static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(pos),
                                           text.begin() + static_cast<ptrdiff_t>(lineStart), '\n'));
    if (lineStart >= text.size()) break;  // the empty piece after the last line end
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view view = text.substr(lineStart, lineEnd - lineStart);
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    if (RE2::PartialMatch(view, *q.regex)) {
      matched.push_back(line);
      if (firstOnly) break;
    }
    pos = lineEnd + 1;
    ++line;
  }
  return matched;
}

}  // namespace lumivar
