#include "search/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "search/diff_hunks.h"

namespace lumivar {

namespace {

// Gives each distinct line a small integer id. Hand-written open addressing:
// the line texts stay string_views into the inputs, the table is one flat
// array, and no library in our set offers a flat hash map.
class LineIds {
 public:
  explicit LineIds(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }

  int id(std::string_view line) {
    const size_t h = std::hash<std::string_view>{}(line);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id < 0) {
        s = Slot{h, line, next_};
        if (static_cast<size_t>(++next_) * 2 > slots_.size()) grow();
        return next_ - 1;
      }
      if (s.hash == h && s.line == line) return s.id;
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view line;
    int id = -1;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id < 0) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].id >= 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int next_ = 0;
};

// The script for two middles that share no usable alignment: every old line
// removed, then every new line added.
void replaceAll(size_t n, size_t m, std::vector<diffStep>& out) {
  for (size_t i = 0; i < n; ++i) out.push_back({'-', static_cast<int64_t>(i), -1});
  for (size_t j = 0; j < m; ++j) out.push_back({'+', -1, static_cast<int64_t>(j)});
}

// Appends the ops of the middle parts a and b (no common first or last line).
void diffMiddle(std::span<const std::string_view> a, std::span<const std::string_view> b,
                std::vector<diffOp>& out) {
  std::vector<diffStep> steps;
  if (!a.empty() && !b.empty()) {
    LineIds ids(a.size() + b.size());
    std::vector<int> ia(a.size()), ib(b.size());
    for (size_t i = 0; i < a.size(); ++i) ia[i] = ids.id(a[i]);
    for (size_t j = 0; j < b.size(); ++j) ib[j] = ids.id(b[j]);
    MyersScript s = myers(ia, ib, kDiffEffortLimit);
    if (s.found) steps = std::move(s.steps);
  }
  if (steps.empty()) replaceAll(a.size(), b.size(), steps);
  out.reserve(out.size() + steps.size());
  for (const diffStep& s : steps) {
    out.push_back(
        {s.kind, s.kind == '+' ? b[static_cast<size_t>(s.j)] : a[static_cast<size_t>(s.i)]});
  }
}

// Length of the common prefix of a and b, compared a block at a time.
size_t commonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  constexpr size_t kBlock = 4096;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Length of the common suffix of a and b, at most limit.
size_t commonSuffix(std::string_view a, std::string_view b, size_t limit) {
  const char* ea = a.data() + a.size();
  const char* eb = b.data() + b.size();
  constexpr size_t kBlock = 4096;
  size_t i = 0;
  while (i + kBlock <= limit && std::memcmp(ea - i - kBlock, eb - i - kBlock, kBlock) == 0) {
    i += kBlock;
  }
  while (i < limit && ea[-1 - static_cast<ptrdiff_t>(i)] == eb[-1 - static_cast<ptrdiff_t>(i)]) ++i;
  return i;
}

size_t countLines(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Start of the line that begins at most `lines` lines before pos (pos is a
// line start).
size_t linesBack(std::string_view s, size_t pos, int lines) {
  for (int n = 0; n < lines && pos > 0; ++n) {
    const size_t nl = pos >= 2 ? s.rfind('\n', pos - 2) : std::string_view::npos;
    pos = nl == std::string_view::npos ? 0 : nl + 1;
  }
  return pos;
}

// End of the `lines` lines that follow pos (pos is a line start).
size_t linesForward(std::string_view s, size_t pos, int lines) {
  for (int n = 0; n < lines && pos < s.size(); ++n) {
    const void* p = std::memchr(s.data() + pos, '\n', s.size() - pos);
    pos = p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) + 1 : s.size();
  }
  return pos;
}

// Cuts up to max lines off the front of text into out; returns their bytes.
size_t takeLines(std::string_view text, size_t max, std::vector<std::string_view>& out) {
  size_t pos = 0;
  while (pos < text.size() && out.size() < max) {
    const void* p = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const size_t end =
        p ? static_cast<size_t>(static_cast<const char*>(p) - text.data()) + 1 : text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return pos;
}

// Lines of text, the last one counted without a line feed too.
size_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  return countLines(text) + (text.back() == '\n' ? 0 : 1);
}

// Every old line removed, then every new line added.
void replaceAllLines(std::string_view a, std::string_view b, OpSink& sink) {
  for (auto [text, kind] : {std::pair{a, '-'}, std::pair{b, '+'}}) {
    size_t pos = 0;
    while (pos < text.size() && !sink.full()) {
      const void* p = std::memchr(text.data() + pos, '\n', text.size() - pos);
      const size_t end =
          p ? static_cast<size_t>(static_cast<const char*>(p) - text.data()) + 1 : text.size();
      sink.changed(kind, text.substr(pos, end - pos));
      pos = end;
    }
    sink.elide(kind, lineCount(text.substr(pos)));
  }
}

// The middle parts a and b (no common first or last line) into the sink.
// Small middles are diffed whole. Large ones go a window of kDiffWindowLines
// lines of each side at a time: the search runs through the first half of the
// window, and the next window starts where it ended, so memory and time stay
// bounded however large the texts are; the result is a valid diff, not always
// the shortest. Where the effort limit is reached, a small middle is replaced
// whole, a large one half a window at a time.
void diffMiddleInto(std::string_view a, std::string_view b, OpSink& sink) {
  std::vector<std::string_view> la, lb;
  while (!a.empty() || !b.empty()) {
    if (sink.full()) {
      sink.elide('-', lineCount(a));
      sink.elide('+', lineCount(b));
      return;
    }
    la.clear();
    lb.clear();
    const bool oldWhole = takeLines(a, kDiffWindowLines, la) == a.size();
    const bool whole = takeLines(b, kDiffWindowLines, lb) == b.size() && oldWhole;
    if (la.empty() || lb.empty()) return replaceAllLines(a, b, sink);
    LineIds ids(la.size() + lb.size());
    std::vector<int> ia(la.size()), ib(lb.size());
    for (size_t i = 0; i < la.size(); ++i) ia[i] = ids.id(la[i]);
    for (size_t j = 0; j < lb.size(); ++j) ib[j] = ids.id(lb[j]);
    // Only the first half of a partial window is kept, so the search need
    // only get that far; its far end would be judged without what follows.
    constexpr int kKeep = static_cast<int>(kDiffWindowLines / 2);
    const MyersScript s = myers(ia, ib, kDiffEffortLimit, whole ? 0 : kKeep);
    if (!s.found && whole) return replaceAllLines(a, b, sink);
    if (!s.found) {
      // Too different here: this stretch is replaced whole, and the search
      // starts afresh behind it.
      la.clear();
      lb.clear();
      const size_t aBytes = takeLines(a, kKeep, la);
      const size_t bBytes = takeLines(b, kKeep, lb);
      replaceAllLines(a.substr(0, aBytes), b.substr(0, bBytes), sink);
      a.remove_prefix(aBytes);
      b.remove_prefix(bBytes);
      continue;
    }
    size_t x = 0, y = 0, aBytes = 0, bBytes = 0;
    for (const diffStep& st : s.steps) {
      if (sink.full()) break;
      if (st.kind == ' ') {
        sink.same(la[x]);
      } else {
        sink.changed(st.kind, st.kind == '-' ? la[x] : lb[y]);
      }
      if (st.kind != '+') aBytes += la[x++].size();
      if (st.kind != '-') bBytes += lb[y++].size();
    }
    a.remove_prefix(aBytes);
    b.remove_prefix(bBytes);
  }
}

}  // namespace

std::vector<std::string_view> splitDiffLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const void* p = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const size_t end =
        p ? static_cast<size_t>(static_cast<const char*>(p) - text.data()) + 1 : text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::vector<diffOp> lineDiff(std::span<const std::string_view> oldLines,
                             std::span<const std::string_view> newLines) {
  // Equal ids mean equal text, so the prefix and suffix are found by comparing
  // the lines themselves; only the middle needs ids.
  size_t pre = 0;
  while (pre < oldLines.size() && pre < newLines.size() && oldLines[pre] == newLines[pre]) ++pre;
  size_t suf = 0;
  while (suf < oldLines.size() - pre && suf < newLines.size() - pre &&
         oldLines[oldLines.size() - 1 - suf] == newLines[newLines.size() - 1 - suf]) {
    ++suf;
  }
  std::vector<diffOp> ops;
  ops.reserve(pre + suf + (oldLines.size() - pre - suf) + (newLines.size() - pre - suf));
  for (size_t i = 0; i < pre; ++i) ops.push_back({' ', oldLines[i]});
  diffMiddle(oldLines.subspan(pre, oldLines.size() - pre - suf),
             newLines.subspan(pre, newLines.size() - pre - suf), ops);
  for (size_t i = oldLines.size() - suf; i < oldLines.size(); ++i)
    ops.push_back({' ', oldLines[i]});
  return ops;
}

MyersScript myers(std::span<const int> a, std::span<const int> b, int limit, int stopAt) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  MyersScript out;
  if (n == 0 || m == 0) {
    replaceAll(a.size(), b.size(), out.steps);
    out.found = true;
    return out;
  }
  const int maxD = static_cast<int>(std::min<int64_t>(int64_t{n} + m, limit));
  std::vector<int> v(2 * static_cast<size_t>(maxD) + 3, 0);
  const int off = maxD + 1;  // v[k + off] is diagonal k
  MyersRows rows;
  // Reserved, not touched: pages are faulted in only as far as the search goes.
  rows.values.reserve(static_cast<size_t>(maxD + 1) * static_cast<size_t>(maxD + 3));
  rows.offsets.reserve(static_cast<size_t>(maxD) + 1);
  for (int d = 0; d <= maxD; ++d) {
    rows.offsets.push_back(rows.values.size());
    rows.values.insert(rows.values.end(), v.begin() + (off - d - 1), v.begin() + (off + d + 2));
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1]
                                                                       : v[off + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[off + k] = x;
      if ((x >= n && y >= m) || (stopAt > 0 && (x >= stopAt || y >= stopAt))) {
        out.steps = backtrack(rows, x, y);
        out.found = true;
        return out;
      }
    }
  }
  return out;
}

std::vector<diffStep> backtrack(const MyersRows& rows, int n, int m) {
  std::vector<diffStep> steps;
  int x = n, y = m;
  for (int d = rows.count() - 1; d >= 0; --d) {
    const int k = x - y;
    const int prev = (k == -d || (k != d && rows.at(d, k - 1) < rows.at(d, k + 1))) ? k + 1 : k - 1;
    const int px = rows.at(d, prev);
    const int py = px - prev;
    while (x > px && y > py) {
      --x, --y;
      steps.push_back({' ', x, y});
    }
    if (d > 0) {
      if (x == px) {
        steps.push_back({'+', -1, py});
      } else {
        steps.push_back({'-', px, -1});
      }
    }
    x = px, y = py;
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

DiffText UnifiedDiff(std::string_view path, std::string_view oldText, std::string_view newText) {
  DiffText out;
  if (oldText == newText) return out;
  std::string_view label = path;
  if (!label.empty() && label.front() == '/') label.remove_prefix(1);
  out.text = fmt::format("--- a/{}\n+++ b/{}\n", label, label);

  // Common leading and trailing whole lines are found on the bytes, so a small
  // change in a large text splits only the changed middle and its context.
  const size_t p = commonPrefix(oldText, newText);
  const size_t nl = p > 0 ? oldText.rfind('\n', p - 1) : std::string_view::npos;
  const size_t pre = nl == std::string_view::npos ? 0 : nl + 1;
  const size_t limit =
      std::min(commonSuffix(oldText, newText, std::min(oldText.size(), newText.size())),
               std::min(oldText.size(), newText.size()) - pre);
  auto lineStart = [](std::string_view s, size_t pos) { return pos == 0 || s[pos - 1] == '\n'; };
  size_t suf = limit;
  while (suf > 0 &&
         !(lineStart(oldText, oldText.size() - suf) && lineStart(newText, newText.size() - suf))) {
    --suf;
  }

  const size_t from = linesBack(oldText, pre, kDiffContext);
  const size_t oldTo = linesForward(oldText, oldText.size() - suf, kDiffContext);
  OpSink sink;
  for (std::string_view line : splitDiffLines(oldText.substr(from, pre - from))) sink.same(line);
  diffMiddleInto(oldText.substr(pre, oldText.size() - suf - pre),
                 newText.substr(pre, newText.size() - suf - pre), sink);
  for (std::string_view line :
       splitDiffLines(oldText.substr(oldText.size() - suf, oldTo - (oldText.size() - suf)))) {
    sink.same(line);
  }
  out.truncated = !writeHunks(sink.finish(), countLines(oldText.substr(0, from)), out.text);
  return out;
}

}  // namespace lumivar
