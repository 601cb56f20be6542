// The hunk writer of the unified diff.

#include "search/diff_hunks.h"

#include <fmt/format.h>

#include <algorithm>

namespace lumivar {

namespace {

// Writes hunks until the output limit; returns false when it was reached.
class HunkWriter {
 public:
  explicit HunkWriter(std::string& out) : out_(out) {}

  bool append(std::string_view piece) {
    if (out_.size() + piece.size() > kDiffOutputLimit) return false;
    out_ += piece;
    return true;
  }

  bool line(char kind, std::string_view t) {
    const bool hasLf = !t.empty() && t.back() == '\n';
    if (hasLf) {
      t.remove_suffix(1);
      if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    }
    if (out_.size() + t.size() + 2 > kDiffOutputLimit) return false;
    out_ += kind;
    out_ += t;
    out_ += '\n';
    return hasLf || append("\\ No newline at end of file\n");
  }

 private:
  std::string& out_;
};

}  // namespace

// Positions count lines (ops), each run covering count of them.
bool writeHunks(const std::vector<OpRun>& runs, size_t base, std::string& out) {
  HunkWriter w(out);
  std::vector<size_t> pos(runs.size() + 1, 0);  // pos[r]: position of run r's first op
  for (size_t r = 0; r < runs.size(); ++r) pos[r + 1] = pos[r] + runs[r].count;
  const size_t n = pos.back();
  size_t oldBefore = base, newBefore = base;  // lines before position `at`
  size_t r = 0, at = 0;                       // run r holds position at
  auto advance = [&](size_t to) {
    while (at < to) {
      const size_t step = std::min(to, pos[r + 1]) - at;
      if (runs[r].kind != '+') oldBefore += step;
      if (runs[r].kind != '-') newBefore += step;
      at += step;
      if (at == pos[r + 1]) ++r;
    }
  };
  const size_t context = kDiffContext;
  for (;;) {
    size_t c = r;
    while (c < runs.size() && runs[c].kind == ' ') ++c;
    if (c == runs.size()) break;
    const size_t start = std::max(pos[c] >= context ? pos[c] - context : 0, at);
    size_t last = pos[c + 1] - 1;
    size_t e = c + 1;
    for (; e < runs.size() && pos[e] <= last + 2 * context; ++e) {
      if (runs[e].kind != ' ') last = pos[e + 1] - 1;
    }
    const size_t end = std::min(last + context + 1, n);
    advance(start);
    size_t oldCount = 0, newCount = 0;
    for (size_t k = r; k < runs.size() && pos[k] < end; ++k) {
      const size_t inside = std::min(end, pos[k + 1]) - std::max(start, pos[k]);
      if (runs[k].kind != '+') oldCount += inside;
      if (runs[k].kind != '-') newCount += inside;
    }
    const std::string header = fmt::format("@@ -{},{} +{},{} @@\n", oldBefore + (oldCount ? 1 : 0),
                                           oldCount, newBefore + (newCount ? 1 : 0), newCount);
    if (!w.append(header)) return false;
    for (size_t k = r; k < runs.size() && pos[k] < end; ++k) {
      // Elided runs are never inside a hunk before the output is full.
      if (runs[k].elided || !w.line(runs[k].kind, runs[k].line)) return false;
    }
    advance(end);
  }
  return true;
}

}  // namespace lumivar
