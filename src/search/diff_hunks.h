#pragma once
// Inside the diff: the ops of a diff in file order, kept with memory bounded by
// what the output can show, and the hunk writer that turns them into text.
// Plain values; one OpSink is filled by one thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/diff.h"

namespace lumivar {

// One element of the op sequence handed to the hunk writer: one line, or
// `count` lines whose text is not kept (elided): the middle of a long unchanged
// stretch that no hunk shows, or changes past the point where the output is
// certainly full, kept only so that the cut hunk's header counts them.
struct OpRun {
  char kind = ' ';
  size_t count = 1;
  std::string_view line;
  bool elided = false;
};

// Every changed line costs at least two bytes of output (its kind and a line
// feed), so a diff never shows more changed lines than this; past it only the
// counts matter.
inline constexpr size_t kShownChangesMax = kDiffOutputLimit / 2 + 1;

// Collects the ops in file order with memory bounded by what the output can
// show: of an unchanged stretch only the first and last kDiffContext lines are
// kept (a stretch of 2 * kDiffContext + 1 or more separates hunks, so what lies
// between is never shown), and once kShownChangesMax changed lines are in,
// the caller adds the rest as counts only.
class OpSink {
 public:
  void same(std::string_view line) {
    if (sameLen_++ < static_cast<size_t>(kDiffContext)) {
      runs_.push_back({' ', 1, line});
      return;
    }
    if (tailLen_ == kDiffContext) {
      ++gap_;
      std::move(tail_ + 1, tail_ + kDiffContext, tail_);
      --tailLen_;
    }
    tail_[tailLen_++] = line;
  }
  void changed(char kind, std::string_view line) {
    flushSame();
    runs_.push_back({kind, 1, line});
    ++changed_;
  }
  void elide(char kind, size_t count) {
    if (count == 0) return;
    flushSame();
    runs_.push_back({kind, count, {}, true});
  }
  bool full() const { return changed_ >= kShownChangesMax; }
  std::vector<OpRun> finish() {
    flushSame();
    return std::move(runs_);
  }

 private:
  void flushSame() {
    if (gap_ > 0) runs_.push_back({' ', gap_, {}, true});
    for (int i = 0; i < tailLen_; ++i) runs_.push_back({' ', 1, tail_[i]});
    sameLen_ = 0;
    gap_ = 0;
    tailLen_ = 0;
  }

  std::vector<OpRun> runs_;
  size_t changed_ = 0;
  size_t sameLen_ = 0;  // length of the unchanged stretch being collected
  size_t gap_ = 0;      // lines of it dropped between head and tail
  std::string_view tail_[kDiffContext];
  int tailLen_ = 0;
};

// Writes the hunks of the runs, where base old (and new) lines precede the
// first one, until the output limit; false when the output was cut there.
bool writeHunks(const std::vector<OpRun>& runs, size_t base, std::string& out);

}  // namespace lumivar
